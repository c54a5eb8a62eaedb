/*
 * Settles on the one place the key or guest link comes from and returns its text. No source or
 * several is an error, so none silently overrides another. The argument and the environment value
 * are returned unchanged; only the file route reads, trims and can fail on its own.
 */
#include "feedgate/api_key_source.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace feedgate {

namespace {

std::string trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  // Finding a non-blank here guarantees the forward search below succeeds too. For " ab " the end
  // is 2 and the start 1, giving 2 characters.
  auto end = s.find_last_not_of(blanks);
  if (end == std::string::npos) return {};
  return s.substr(s.find_first_not_of(blanks), end - s.find_first_not_of(blanks) + 1);
}

// The first line, however long.
std::string firstLine(std::FILE* f) {
  std::string line;
  // `c` is an int so that the byte 0xFF is not mistaken for EOF.
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

base::Result<std::string> readKeyFile(const std::string& path, std::FILE* standardInput) {
  const bool fromStdin = path == "-";
  const std::string name = fromStdin ? "standard input" : path;
  // Stays empty for standard input, which therefore is not closed here.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(nullptr, std::fclose);
  std::FILE* f = standardInput;
  if (!fromStdin) {
    // "e" opens the file close-on-exec, so programs started later do not inherit it.
    opened.reset(std::fopen(path.c_str(), "re"));
    if (!opened) return base::fail("--api-key-file: cannot read " + name + ": " + std::strerror(errno));
    f = opened.get();
  }
  std::string key = trimmed(firstLine(f));
  // Checked before the key is used, since fgetc returns EOF for a read error too and a partial key
  // could pass as whole.
  if (std::ferror(f)) return base::fail("--api-key-file: cannot read " + name);
  if (key.empty()) return base::fail("--api-key-file: no key on the first line of " + name);
  return key;
}

}  // namespace

base::Result<std::string> resolveApiKey(const ApiKeySources& sources, std::FILE* standardInput) {
  // Counts presence, not content: an empty file name still counts as given.
  const int given = int{sources.argument.has_value()} + int{sources.env.has_value()} + int{sources.file.has_value()};
  if (given == 0)
    return base::fail("an API key or guest link is required: as the argument, in FEEDGATE_API_KEY or with "
                      "--api-key-file");
  if (given > 1)
    return base::fail("the API key or guest link comes from more than one of the argument, FEEDGATE_API_KEY "
                      "and --api-key-file: give exactly one");
  if (sources.argument) return *sources.argument;
  if (sources.env) return *sources.env;
  return readKeyFile(*sources.file, standardInput);
}

}  // namespace feedgate
