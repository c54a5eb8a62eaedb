#include "feedgate/failure_reasons.h"

#include <gtest/gtest.h>

namespace feedgate {
namespace {

TEST(RoomFailureReason, NamesTheProblemWithoutThePassword) {
  const base::Error any("Post \"http://u:***@h/rooms\": connection refused");
  EXPECT_EQ(roomFailureReason("https://x.example/join?room=1", "https://api.example",
                              base::Error("Invalid guest-link")),
            "the guest link has no \"guest=\" token: https://x.example/join?room=1");
  EXPECT_EQ(roomFailureReason("KEY", "http://u:secret@[bad", any).find("secret"), std::string::npos);
  EXPECT_EQ(roomFailureReason("KEY", "::x", any), "the API endpoint is not a URL (Bad scheme): ::x");
  EXPECT_EQ(roomFailureReason("KEY", "http://u:secret@h", any), any.message());
  EXPECT_EQ(roomFailureReason("KEY", "http://h",
                              base::Error("Authorization failed! Check the API key to be valid.")),
            "the platform refused the API key (HTTP 401 Unauthorized): check the API key");
}

TEST(CallFailureReason, OnlyWhereTheErrorTextDoesNotSayIt) {
  const std::string ws = "wss://u:secret@sig.example/tarn";
  EXPECT_EQ(callFailureReason(base::Error("Failed to connect"), ws),
            "the signaling connection to wss://u:***@sig.example/tarn could not be opened (the conference "
            "client's warnings on standard output say why)");
  EXPECT_TRUE(callFailureReason(base::Error("Timeout. Failed to connect"), ws));
  EXPECT_TRUE(callFailureReason(base::Error("Timeout"), ws));
  EXPECT_TRUE(callFailureReason(base::Error("Failed to receive"), ws));
  EXPECT_FALSE(callFailureReason(base::Error("Call rejected: 403"), ws));
  EXPECT_FALSE(callFailureReason(base::Error("Protocol error. Msg-type: ping"), ws));
}

}  // namespace
}  // namespace feedgate
