/*
 * Runs the API client against a local HTTP server and checks both ends: the requests the server
 * recorded, and the result or error text the caller gets back. A test usually starts a server with
 * a handler, points a client at it through clientFor, and sends either through RoomsService or by
 * newRequest followed by doRequest. Tables drive the cases for request contents, URL resolution,
 * status codes and the body limit. Tests that stop at newRequest need no server, as building a
 * request sends nothing. Error messages are mostly compared word for word, so rewording one in the
 * client breaks tests here.
 */
#include "zelvo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "room_answers.h"
#include "test_server.h"
#include "zelvo/http_transport.h"
#include "zelvo/room_response.h"
#include "zelvo/rooms_service.h"
#include "zelvo/user_service.h"

namespace zelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::SeenRequest;
using testutil::TestServer;

// Distinctive on purpose of the leak checks: finding it in an error message can only mean that the
// key was put there.
constexpr const char* kKey = "key-Secret-1234";

// The base URL is replaced after construction, since a new client points at the public endpoint.
// basePath is appended as it stands and so needs its own leading slash.
std::shared_ptr<Client> clientFor(const TestServer& server, const std::string& apiKey,
                                  const std::string& basePath = "") {
  auto client = newClient(apiKey);
  client->baseURL = base::Url::parse(server.url() + basePath).value();
  return client;
}

// One handler serves both halves of a join: the POST gets the full answer, and a later GET, the
// poll, gets the ready flag.
void answerJoin(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET")
    res.set_content(R"({"ready": true})", "application/json");
  else
    res.set_content(testutil::kJoinAnswer, "application/json");
}

// --- What goes on the wire -------------------------------------------------

struct RequestCase {
  const char* name;
  const char* apiKey;
  // Runs the operation; the last request the server sees is checked.
  std::function<base::Status(Client&)> run;
  const char* method;
  const char* path;
  // The exact encoded form, with fields in the order of their names whatever order the caller
  // gave.
  const char* body;
  // Whether the key is expected as the bare header value, with no scheme before it.
  bool wantAuthorization;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Drops the service and keeps the error, so that join and guestJoin fit the signature of
// RequestCase::run.
base::Status ok(const base::Result<std::shared_ptr<UserService>>& r) {
  if (!r) return tl::unexpected(r.error());
  return base::ok();
}

class RequestOnTheWire : public ::testing::TestWithParam<RequestCase> {};

// Sends one case's operation and compares the last recorded request with the table, then checks
// the headers that all cases share.
TEST_P(RequestOnTheWire, CarriesTheFormAndThePlatformsHeaders) {
  const RequestCase& c = GetParam();
  TestServer server(answerJoin);
  auto client = clientFor(server, c.apiKey);
  auto st = c.run(*client);
  ASSERT_TRUE(st) << st.error().message();

  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The last request matters because a case may send more than one: PollAfterKeyedJoin joins
  // first, and its poll is what gets checked.
  const SeenRequest& r = seen.back();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.body, c.body);

  // Headers are counted as well as read, because a second copy, added by the transport beside the
  // client's own, would not show in the value alone.
  EXPECT_EQ(r.countOf("Content-Type"), 1u);
  EXPECT_EQ(r.value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.countOf("Accept"), 1u);
  EXPECT_EQ(r.value("Accept"), "application/json");
  EXPECT_EQ(r.countOf("User-Agent"), 1u);
  EXPECT_EQ(r.value("User-Agent"), "zelvo-api");
  EXPECT_FALSE(r.has("Expect"));
  if (c.wantAuthorization) {
    EXPECT_EQ(r.countOf("Authorization"), 1u);
    EXPECT_EQ(r.value("Authorization"), c.apiKey);
  } else {
    EXPECT_FALSE(r.has("Authorization"));
  }
  // An empty body must not turn into a chunked one. For GET even a Content-Length is refused,
  // while a POST without a body may carry one.
  if (std::string(c.body).empty()) {
    EXPECT_FALSE(r.has("Transfer-Encoding"));
    if (std::string(c.method) == "GET") {
      EXPECT_FALSE(r.has("Content-Length"));
    }
  } else {
    // The length is that of the encoded form: "id=x&user%5Bname%5D=a+b" counts 23 bytes, brackets
    // taking three each.
    EXPECT_EQ(r.value("Content-Length"), std::to_string(std::string(c.body).size()));
  }
}

// The join cases fix which empty values are sent: an empty room ID, guest ID or avatar is left
// out, but an empty name still goes out as "name=". Options are applied over the named arguments,
// so joining "r1" as "a" with options for "r2" and "b" sends just the latter two.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestOnTheWire,
    ::testing::Values(
        RequestCase{"JoinWithRoomAndUserID", kKey,
                    [](Client& c) { return ok(RoomsService(c).join("r1", "rtmp-test", {{"user[id]", "u7"}})); },
                    "POST", "/rooms", "id=r1&user%5Bid%5D=u7&user%5Bname%5D=rtmp-test", true},
        RequestCase{"JoinNewRoom", kKey, [](Client& c) { return ok(RoomsService(c).join("", "rtmp-test", {})); },
                    "POST", "/rooms", "user%5Bname%5D=rtmp-test", true},
        RequestCase{"JoinOptionReplacesField", kKey,
                    [](Client& c) { return ok(RoomsService(c).join("r1", "a", {{"user[name]", "b"}, {"id", "r2"}})); },
                    "POST", "/rooms", "id=r2&user%5Bname%5D=b", true},
        RequestCase{"JoinWithoutKey", "", [](Client& c) { return ok(RoomsService(c).join("", "", {})); }, "POST",
                    "/rooms", "user%5Bname%5D=", false},
        RequestCase{"GuestJoin", "",
                    [](Client& c) { return ok(RoomsService(c).guestJoin("abc", "", "rtmp-test", "")); }, "POST",
                    "/guests/abc", "name=rtmp-test", false},
        RequestCase{"GuestJoinEmptyName", "", [](Client& c) { return ok(RoomsService(c).guestJoin("abc", "", "", "")); },
                    "POST", "/guests/abc", "name=", false},
        RequestCase{"GuestJoinWithIDAndAvatar", "",
                    [](Client& c) { return ok(RoomsService(c).guestJoin("abc", "u 1", "n", "http://a/b.png")); },
                    "POST", "/guests/abc", "avatar=http%3A%2F%2Fa%2Fb.png&id=u+1&name=n", false},
        RequestCase{"GuestJoinWithKeyedClient", kKey,
                    [](Client& c) { return ok(RoomsService(c).guestJoin("abc", "", "g", "")); }, "POST",
                    "/guests/abc", "name=g", true},
        // The poll of a join made with a key goes out without it.
        RequestCase{"PollAfterKeyedJoin", kKey,
                    [](Client& c) -> base::Status {
                      // The path polled, /rooms/ak-1, is built from the access key in the join's
                      // answer, so this case also depends on kJoinAnswer.
                      auto user = RoomsService(c).join("r1", "rtmp-test", {});
                      if (!user) return tl::unexpected(user.error());
                      return (*user)->updateRoomData();
                    },
                    "GET", "/rooms/ak-1", "", false},
        RequestCase{"FormWithSpaceAndBrackets", kKey,
                    [](Client& c) -> base::Status {
                      // Fields are given with user[name] first, yet id is expected first on the
                      // wire; the space becomes a plus sign and the brackets are percent-encoded.
                      auto req = c.newRequest("POST", "/rooms", {{"user[name]", {"a b"}}, {"id", {"x"}}});
                      if (!req) return tl::unexpected(req.error());
                      auto res = c.doRequest(*req, nullptr);
                      if (!res) return tl::unexpected(res.error());
                      return base::ok();
                    },
                    "POST", "/rooms", "id=x&user%5Bname%5D=a+b", true},
        RequestCase{"GetWithEmptyForm", kKey,
                    [](Client& c) -> base::Status {
                      auto req = c.newRequest("GET", "/rooms/z", {});
                      if (!req) return tl::unexpected(req.error());
                      RoomResponse r;
                      auto res = c.doRequest(*req, &r);
                      if (!res) return tl::unexpected(res.error());
                      return base::ok();
                    },
                    "GET", "/rooms/z", "", true}),
    [](const auto& info) { return info.param.name; });

// Keyed GETs send the key too; only the key-less client leaves it out.
TEST(Request, KeyedClientSendsTheKeyOnGet) {
  TestServer server(answerJoin);
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("GET", "/rooms/z", {});
  ASSERT_TRUE(req);
  // A null target asks for the status alone; the answer is not decoded.
  ASSERT_TRUE(client->doRequest(*req, nullptr));
  EXPECT_EQ(server.requests().back().value("Authorization"), kKey);
}

TEST(Request, JoinAnswerReachesTheUserService) {
  TestServer server(answerJoin);
  auto client = clientFor(server, kKey);
  auto user = RoomsService(*client).join("r1", "rtmp-test", {});
  ASSERT_TRUE(user) << user.error().message();
  // Asserted before the fields are read, since data is dereferenced below.
  ASSERT_TRUE((*user)->data);
  EXPECT_EQ((*user)->data->accessKey, "ak-1");
  EXPECT_EQ((*user)->data->getClientID(), "c-1");
  // The service has a client of its own, which must keep the server's address while losing the
  // key.
  EXPECT_EQ((*user)->client()->baseURL, client->baseURL);
  // The user's client carries no key.
  auto keyless = (*user)->client()->newRequest("GET", "/x", {});
  ASSERT_TRUE(keyless);
  // A missing header is reported as a null pointer, which tells it apart from one with an empty
  // value.
  EXPECT_EQ(keyless->headerValue("Authorization"), nullptr);
}

TEST(Request, BasePathIsReplacedByThePath) {
  TestServer server(answerJoin);
  auto client = clientFor(server, kKey, "/api");
  // The path starts with a slash, so it replaces "/api" rather than being added to it.
  ASSERT_TRUE(RoomsService(*client).join("", "rtmp-test", {}));
  EXPECT_EQ(server.requests().back().path, "/rooms");
}

struct ResolveCase {
  const char* name;
  const char* base;
  const char* path;
  const char* want;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// Compares the URL of a request that is built but not sent, so the hosts in the table need not
// exist.
TEST_P(Resolve, AgainstBaseURL) {
  auto client = newClient("");
  client->baseURL = base::Url::parse(GetParam().base).value();
  auto req = client->newRequest("GET", GetParam().path, {});
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->url.text(), GetParam().want);
}

// Scheme, host and port come from the base; its path and query do not. A query or fragment in the
// path argument must survive as such instead of being escaped into the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"ApiPathDropped", "https://api.zelvo.example:8443/api", "/rooms",
                    "https://api.zelvo.example:8443/rooms"},
        ResolveCase{"BaseQueryDropped", "https://h.example/api?x=1", "/rooms/a", "https://h.example/rooms/a"},
        ResolveCase{"QueryInPathKeepsItsMeaning", "https://h.example", "/guests/t?x=1#frag",
                    "https://h.example/guests/t?x=1#frag"}),
    [](const auto& info) { return info.param.name; });

TEST(Request, DefaultBaseURLIsThePublicEndpoint) {
  auto client = newClient(kKey);
  EXPECT_EQ(client->baseURL.scheme(), "https");
  auto req = client->newRequest("POST", "/rooms", {});
  ASSERT_TRUE(req);
  // Stops at the built request, so the public endpoint is not contacted.
  EXPECT_EQ(req->url.text(), "https://api.zelvo.example/rooms");
}

TEST(Request, UnparsablePathFailsBeforeSending) {
  auto client = newClient(kKey);
  // The token goes into the path, where its space makes the URL invalid. This client still has the
  // public base URL, so the failure has to come before anything is sent.
  auto user = RoomsService(*client).guestJoin("bad token", "", "n", "");
  ASSERT_FALSE(user);
  EXPECT_THAT(user.error().message(), Not(HasSubstr(kKey)));
}

// --- Status classification -------------------------------------------------

struct StatusCase {
  const char* name;
  int status;
  // Empty means that the handler sets neither body nor content type.
  const char* body;
  // Whether doRequest gets a RoomResponse to decode into, or null.
  bool withTarget;
  const char* wantError;  // "" for success
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusClassification : public ::testing::TestWithParam<StatusCase> {};

// Answers one POST with the case's status and body, then checks the message and what became of the
// target.
TEST_P(StatusClassification, MapsToThePlatformsMessages) {
  const StatusCase& c = GetParam();
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    if (*c.body != '\0') res.set_content(c.body, "application/json");
  });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("POST", "/rooms", {{"id", {"r1"}}});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, c.withTarget ? &target : nullptr);
  if (*c.wantError == '\0') {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->statusCode, c.status);
    if (c.withTarget) {
      EXPECT_EQ(target.accessKey, "ak-1");
    }
  } else {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.wantError);
    // A refused answer must leave the target untouched, even where its body would decode: the 401,
    // 300 and 400 cases send a valid one.
    EXPECT_EQ(target.accessKey, "");
  }
  // Exactly one request: a failing status such as 503 is not tried again.
  EXPECT_EQ(server.requestCount(), 1u);
}

// Also sent with refused statuses, so that decoding the body by mistake would show in the target.
constexpr const char* kAnswer = R"({"access_key": "ak-1"})";

// 401, 403 and 404 have messages of their own; the other failures share one that ends in the
// status number. Note that the "Bad request!" text belongs to 403, while 400 gets the general one.
// A 300 without a Location cannot be followed and so counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusClassification,
    ::testing::Values(
        StatusCase{"Ok200", 200, kAnswer, true, ""}, StatusCase{"Created201", 201, kAnswer, true, ""},
        StatusCase{"NoContent204WithoutTarget", 204, "", false, ""},
        StatusCase{"Ok200WithoutTarget", 200, kAnswer, false, ""},
        StatusCase{"Unauthorized401", 401, kAnswer, true, "Authorization failed! Check the API key to be valid."},
        StatusCase{"Forbidden403", 403, "no rights", true,
                   "Bad request! Check your request parameters to be valid."},
        StatusCase{"NotFound404", 404, "gone", true, "Not found! Resource does not exist or expired."},
        StatusCase{"ServerError500", 500, "internal details", true,
                   "Unknown error! Request failed for an unknown error. (500)"},
        StatusCase{"Teapot418WithoutTarget", 418, kAnswer, false,
                   "Unknown error! Request failed for an unknown error. (418)"},
        StatusCase{"Unavailable503", 503, "", true, "Unknown error! Request failed for an unknown error. (503)"},
        StatusCase{"RedirectWithoutLocation300", 300, kAnswer, true,
                   "Unknown error! Request failed for an unknown error. (300)"},
        StatusCase{"BadRequest400", 400, kAnswer, true, "Unknown error! Request failed for an unknown error. (400)"}),
    [](const auto& info) { return info.param.name; });

TEST(Response, RejectedJoinReturnsNoUserService) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The body is a complete join answer, so the status alone has to make the join fail.
    res.set_content(testutil::kJoinAnswer, "application/json");
  });
  auto client = clientFor(server, kKey);
  auto user = RoomsService(*client).join("r1", "rtmp-test", {});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "Authorization failed! Check the API key to be valid.");
  EXPECT_EQ(server.requestCount(), 1u);
}

// With a target, an empty body is an error even though 204 is a success status; the table above
// has the same status passing without a target.
TEST(Response, NoContentWithTargetFailsWithEndOfInput) {
  TestServer server([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("POST", "/rooms", {});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, &target);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("parse error"));
  EXPECT_THAT(res.error().message(), HasSubstr("unexpected end of input"));
}

TEST(Response, BodyOfARefusedAnswerIsNotRead) {
  // Far past the body limit: reading it would fail differently.
  const size_t huge = kMaxBodyBytes * 4;
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(huge, "text/plain", [](size_t offset, size_t length, httplib::DataSink& sink) {
      std::string chunk(std::min<size_t>(length, 64 * 1024), 'x');
      (void)offset;
      // A failed write, as when the client hangs up early, returns false and ends the provider.
      return sink.write(chunk.data(), chunk.size());
    });
  });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("POST", "/rooms", {});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, &target);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Unknown error! Request failed for an unknown error. (500)");
}

struct LimitCase {
  const char* name;
  bool announced;  // Content-Length rather than chunked
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

// Sends a body one byte over the limit, once with its length announced and once chunked, and
// expects the same error. The client therefore has to count what it receives, not just trust
// Content-Length.
TEST_P(BodyLimit, RefusesBodiesOverSixteenMiB) {
  const size_t size = kMaxBodyBytes + 1;
  // A JSON string that does not end within the limit.
  auto provide = [size](size_t offset, httplib::DataSink& sink) {
    // The chunked answer has no length, so done() is what ends it.
    if (offset >= size) {
      sink.done();
      return true;
    }
    // 16777217 bytes make 256 chunks of 64 KiB and a last one of a single byte.
    std::string chunk(std::min<size_t>(64 * 1024, size - offset), 'x');
    // The opening quote keeps the data plausible JSON up to the limit, so a parser has no earlier
    // reason to reject it.
    if (offset == 0) chunk[0] = '"';
    return sink.write(chunk.data(), chunk.size());
  };
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    if (GetParam().announced)
      res.set_content_provider(size, "application/json",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    else
      res.set_chunked_content_provider("application/json", provide);
  });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("GET", "/rooms/big", {});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, &target);
  ASSERT_FALSE(res);
  // The text carries the limit, not the size of the body, and is thus the same for both cases.
  EXPECT_EQ(res.error().message(),
            "Get \"" + server.url() + "/rooms/big\": response body larger than 16777216 bytes");
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyLimit,
                         ::testing::Values(LimitCase{"ContentLength", true}, LimitCase{"Chunked", false}),
                         [](const auto& info) { return info.param.name; });

// --- Transport -------------------------------------------------------------

TEST(Transport, FailureNamesMethodAndURLButNotTheKey) {
  int port = 0;
  {
    // Started and destroyed just to learn a port on which nothing listens any more, so that
    // connecting to it fails.
    TestServer gone([](const httplib::Request&, httplib::Response&) {});
    port = gone.port();
  }
  auto client = newClient(kKey);
  client->baseURL = base::Url::parse("http://127.0.0.1:" + std::to_string(port)).value();
  auto user = RoomsService(*client).join("r1", "rtmp-test", {});
  ASSERT_FALSE(user);
  // Only the start is compared: the method, the quoted URL and the colon. What follows is the
  // transport's own reason and may differ between systems.
  EXPECT_THAT(user.error().message(), StartsWith("Post \"http://127.0.0.1:" + std::to_string(port) + "/rooms\": "));
  EXPECT_THAT(user.error().message(), Not(HasSubstr(kKey)));
}

TEST(Transport, KeyWithLineBreakIsNotSent) {
  TestServer server(answerJoin);
  // Written out unchecked, this key would end the Authorization line and add a second header,
  // X-Injected.
  auto client = clientFor(server, "k\r\nX-Injected: 1");
  auto user = RoomsService(*client).join("", "n", {});
  ASSERT_FALSE(user);
  // The message names the header but does not repeat its value, which is the key.
  EXPECT_EQ(user.error().message(),
            "Post \"" + server.url() + "/rooms\": invalid header field value for \"Authorization\"");
  // Nothing reached the server, so the check comes before sending.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(Transport, FollowsRedirects) {
  TestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/rooms/old") {
      res.set_redirect("/rooms/new", 302);
      // The redirect has a body that is not JSON. It must be dropped, or decoding into the target
      // would fail.
      res.set_content("moved, with a body", "text/plain");
    } else {
      res.set_content(kAnswer, "application/json");
    }
  });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("GET", "/rooms/old", {});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, &target);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(target.accessKey, "ak-1");
  auto seen = server.requests();
  // Both hops are recorded, and the target was filled from the second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/rooms/new");
}

TEST(Transport, RedirectLoopEnds) {
  // Every answer points back to /loop, so nothing but the client's own limit on redirects ends the
  // request.
  TestServer server([](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  auto client = clientFor(server, kKey);
  auto req = client->newRequest("GET", "/loop", {});
  ASSERT_TRUE(req);
  auto res = client->doRequest(*req, nullptr);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("Get \"" + server.url() + "/loop\": "));
  EXPECT_EQ(server.requestCount(), 11u);  // the request and ten redirects
}

// Two clients with different keys take turns, a, b, a. Connections must be shared between clients
// rather than held by each, while the key remains a matter of the single request.
TEST(Transport, ConnectionIsReusedAcrossClients) {
  TestServer server(answerJoin);
  auto a = clientFor(server, kKey);
  auto b = clientFor(server, "");
  for (auto* c : {a.get(), b.get(), a.get()}) {
    auto req = c->newRequest("GET", "/rooms/z", {});
    ASSERT_TRUE(req);
    RoomResponse target;
    // Each request finishes before the next starts, so one connection is enough for all three.
    ASSERT_TRUE(c->doRequest(*req, &target));
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // httplib reports the peer's port; one connection means one port.
  EXPECT_NE(seen[0].value("REMOTE_PORT"), "");
  // The check above for a value that is not empty keeps two missing ports from passing as equal.
  EXPECT_EQ(seen[0].value("REMOTE_PORT"), seen[1].value("REMOTE_PORT"));
  EXPECT_EQ(seen[1].value("REMOTE_PORT"), seen[2].value("REMOTE_PORT"));
}


// --- Failure count -----------------------------------------------------------

TEST(Response, EveryFailedOrRefusedRequestIsReportedOnceAndTheKeylessCopyReportsToo) {
  // The handler reads this by reference, so assigning to it changes the answer to the requests
  // that follow.
  int status = 200;
  TestServer server([&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(testutil::kJoinAnswer, "application/json");
  });
  auto client = clientFor(server, kKey);
  int failures = 0;
  // Set before the join, because the service's key-less client is made during it and has to take
  // the callback along.
  client->onRequestFailed = [&failures] { ++failures; };
  auto user = RoomsService(*client).join("r1", "rtmp-test", {});
  ASSERT_TRUE(user);
  EXPECT_EQ(failures, 0);
  status = 401;
  // A refusal that passes through RoomsService and doRequest must still be counted once, not once
  // per layer.
  EXPECT_FALSE(RoomsService(*client).join("r1", "rtmp-test", {}));
  EXPECT_EQ(failures, 1);
  auto req = (*user)->client()->newRequest("GET", "/rooms/z", {});
  ASSERT_TRUE(req);
  EXPECT_FALSE((*user)->client()->doRequest(*req, nullptr));  // the user service's key-less client
  EXPECT_EQ(failures, 2);
  status = 200;
  // The same request object is sent a second time after its refusal, and now succeeds; the count
  // stays at 2, as successes are not reported.
  EXPECT_TRUE((*user)->client()->doRequest(*req, nullptr));
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace zelvo
