/*
 * Runs the test server as a separate process and talks to it through files in a temporary folder.
 * Routes are kept in memory as JSON and written out whole after each change; the requests received
 * are read back from a log. The constructor writes the first routes, starts the process and waits
 * for its port, on which all URLs depend. There are two versions of start and stop, one for wine
 * and one that forks directly; the rest is shared.
 */
#include "support/test_server.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Bodies travel in hexadecimal because they may hold any byte, while JSON text must be valid
// Unicode. The byte 0xE9 becomes "e9".
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte above 127 would otherwise give a negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. The wine
// branch does not use this function, hence the attribute.
[[maybe_unused]] std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

#ifdef _WIN32
// Under wine the server is a Linux process, which wine can start but neither wait for nor talk
// to through pipes: test_server_wine.sh makes the CA, runs the server, writes its port to a file
// and stops it when the fixture asks through another file (or its folder goes away).
namespace {

// The Linux path of a path of the wine prefix.
std::string unix_path(const std::filesystem::path& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  // This function exists only in wine's kernel32; on Windows itself the lookup gives null and the
  // constructor fails with a clear message.
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("the test server needs wine");
  // The text is allocated on the process heap by wine, so it is copied and then freed with
  // HeapFree.
  char* text = convert(std::filesystem::absolute(path).c_str());
  if (!text) throw std::runtime_error("no Linux path for " + path.string());
  std::string out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

// A file that does not exist yet reads as empty, which lets the constructor poll for the port.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestServer::TestServer() {
  const auto dir = folder_.path();
  ca_file_ = dir / "ca.pem";
  write_routes();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const std::string command = "Z:\\bin\\sh " + std::string(TESTS_SOURCE_DIR) +
                              "/support/test_server_wine.sh \"" + unix_path(dir) + "\"";
  // CreateProcessW may modify the command line in place, so it needs a writable buffer.
  std::wstring wide(command.begin(), command.end());
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &created))
    throw std::runtime_error("the test server could not be started");
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  // At most 400 waits of 25 ms, about 10 seconds. A missing or empty port file gives 0 and another
  // try.
  for (int attempt = 0; attempt < 400 && port_ <= 0; ++attempt) {
    port_ = std::atoi(read_file(dir / "port").c_str());
    if (port_ <= 0) ::Sleep(25);
  }
  if (port_ <= 0) {
    // The destructor does not run when the constructor throws, so the request to stop has to be
    // made here.
    std::ofstream(dir / "stop").put('\n');
    throw std::runtime_error("test server did not start: " + read_file(dir / "server.err"));
  }
}

TestServer::~TestServer() {
  std::ofstream(folder_.path() / "stop").put('\n');
  // The server lets go of its folder once it has seen the request to stop.
  ::Sleep(100);
}
#else
TestServer::TestServer() {
  const std::filesystem::path support = std::filesystem::path(TESTS_SOURCE_DIR) / "support";
  const auto dir = folder_.path();
  const std::string make_ca =
      "sh " + shell_quote((support / "make_test_ca.sh").string()) + " " + shell_quote(dir.string());
  if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("test CA could not be made");
  ca_file_ = dir / "ca.pem";
  write_routes();

  // The child's standard output goes into this pipe, and its first line is the port.
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (support / "test_server.py").string();
  const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
  const std::string routes = (dir / "routes.json").string(), log = (dir / "requests.log").string();
  const std::string errors = (dir / "server.err").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // Errors go to a file, so that the parent can quote them when no port arrives.
    if (FILE* err = std::fopen(errors.c_str(), "w")) ::dup2(fileno(err), 2);
    ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), routes.c_str(),
             log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until the server has printed its port. If the child dies first, the read ends with
  // end-of-file, but only because the parent has closed its own copy of the write end above;
  // otherwise it would wait forever.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  // An empty line gives 0. The child is killed and reaped here because the destructor does not run
  // after a throw.
  if (port_ <= 0) {
    std::ifstream in(errors);
    std::stringstream s;
    s << in.rdbuf();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test server did not start: " + s.str());
  }
}

TestServer::~TestServer() {
  // Waiting reaps the child and makes sure it is gone before folder_, destroyed after this body,
  // removes the files it uses.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

#endif

// Replaces the whole earlier route of this target. Fields left at their default are not written,
// so the server applies its own default for them.
void TestServer::route(const std::string& target, const TestRoute& r) {
  JsonRecord j = JsonRecord::object();
  if (r.status) j["status"] = r.status;
  if (r.body_file.empty()) {
    j["body_hex"] = hex(r.body);
  } else {
#ifdef _WIN32
    j["body_file"] = unix_path(r.body_file);  // the server is a Linux process
#else
    j["body_file"] = r.body_file.string();
#endif
  }
  if (!r.content_type.empty()) j["content_type"] = r.content_type;
  if (!r.location.empty()) j["location"] = r.location;
  if (r.head_delay_ms) j["head_delay_ms"] = r.head_delay_ms;
  // These optional fields are written even when they hold 0, unlike the plain numbers, where 0
  // means not set: a content_length of 0 announces an empty body.
  if (r.content_length) j["content_length"] = *r.content_length;
  if (r.stall_after) j["stall_after"] = *r.stall_after;
  if (r.close) j["close"] = true;
  if (r.endless) j["endless"] = true;
  if (r.ranges) j["ranges"] = true;
  if (r.range_first) j["range_first"] = *r.range_first;
  if (r.fail_first) j["fail_first"] = r.fail_first;
  if (r.fail_status) j["fail_status"] = r.fail_status;
  if (r.cut_after) j["cut_after"] = r.cut_after;
  if (r.chunk_delay_ms) j["chunk_delay_ms"] = r.chunk_delay_ms;
  routes_[target] = std::move(j);
  write_routes();
}

void TestServer::clear_routes() {
  routes_ = JsonRecord::object();
  write_routes();
}

void TestServer::write_routes() const {
  const auto path = folder_.path() / "routes.json";
  const auto temporary = folder_.path() / "routes.json.new";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the rename. The server thus sees the old routes or the new ones, never half a file.
  std::ofstream(temporary, std::ios::binary) << routes_.dump();
  std::filesystem::rename(temporary, path);
}

// Under wine a certificate for an IP address fails the name check: the name is used there.
std::string TestServer::base_url() const {
#ifdef _WIN32
  return "https://localhost:" + std::to_string(port_);
#else
  return "https://127.0.0.1:" + std::to_string(port_);
#endif
}

std::string TestServer::url(std::string_view target) const {
  return base_url() + std::string(target);
}

Deployment TestServer::deployment() const {
  Deployment d;
  d.server_url = base_url();
  d.extra_ca_file = ca_file_.string();
  // Generous: a loaded machine (and wine, which starts every server through a script) must not
  // turn a slow answer into a failure. Tests of the limits set their own.
  d.limits.head = std::chrono::milliseconds(20'000);
  d.limits.body = std::chrono::milliseconds(20'000);
  d.limits.read = std::chrono::milliseconds(20'000);
  return d;
}

// Reads the whole log again at each call. Fields are separated by blanks, so neither target nor
// range may contain one; a request without a range has "-" to keep the three fields in step.
std::vector<RequestRecord> TestServer::requests() const {
  std::vector<RequestRecord> records;
  std::ifstream in(folder_.path() / "requests.log");
  RequestRecord r;
  while (in >> r.client_port >> r.target >> r.range) records.push_back(r);
  return records;
}
