// The Python peers of the tests and benchmarks: child processes on loopback ports they pick
// themselves, stopped by their process ids. The fake outside service (tests/peers/
// soap_peer.py) is asked for the requests it recorded over a plain socket of its own, so
// that checking what reached the peer does not go through the transport under test. Every
// wait is bounded.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"

extern char** environ;

namespace quarn::test_support {

// A peer script of tests/peers/ in the source tree the build names (QUARN_SOURCE_ROOT);
// without it, found beside this header's folder.
inline std::filesystem::path PeerScript(std::string_view AName) {
#ifdef QUARN_SOURCE_ROOT
  return std::filesystem::path(QUARN_SOURCE_ROOT) / "tests" / "peers" / AName;
#else
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "peers" / AName;
#endif
}

// The fake outside service's script, tests/peers/soap_peer.py.
inline std::filesystem::path SoapPeerScript() { return PeerScript("soap_peer.py"); }

// A port on 127.0.0.1 that nothing listens on (bound for a moment and released).
inline int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One request the peer recorded.
struct TPeerCall {
  std::string Method;
  std::string Path;  // with its query, as sent
  std::string Body;  // the bytes as sent (each byte one char)
  std::map<std::string, std::string> Headers;  // names in lower case
  long long ClientPort = 0;

  std::string Header(const std::string& ALowerName) const {
    auto it = Headers.find(ALowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

// An answer of the peer to PeerRequest.
struct TPeerReply {
  int Status = 0;  // 0: no answer (see the error text)
  std::string ContentType;
  std::string Body;
};

namespace soap_peer_detail {

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The peer sends bodies as text whose characters are the bytes (each below 256): back to
// the bytes.
inline std::string BytesOf(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string StringField(const TJSONObject& o, std::string_view name) {
  TJSONValue* v = o.Field(name);
  return v && v->Kind() == TJSONKind::jsString ? static_cast<TJSONString*>(v)->Value : std::string();
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or it failed.
inline bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace soap_peer_detail

// One plain HTTP/1.1 request to 127.0.0.1:`APort` on a connection of its own ("Connection:
// close") with `AHeaders` ("Name: value" lines without line ends), answered within
// `ATimeout`. Status 0 and `AError` set when there is no answer. The bound is one of a hang:
// a peer of the tests answers every request, however long a busy machine makes it take.
inline TPeerReply PeerRequest(int APort, std::string_view AMethod, std::string_view APath, std::string_view ABody,
                              std::string& AError, const std::vector<std::string>& AHeaders = {},
                              std::chrono::milliseconds ATimeout = std::chrono::milliseconds(300000)) {
  using soap_peer_detail::WaitFor;
  TPeerReply reply;
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    AError = "no socket";
    return reply;
  }
  struct TCloser {
    int fd;
    ~TCloser() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      AError = "cannot connect to the peer";
      return reply;
    }
  }
  std::string out = std::string(AMethod) + " " + std::string(APath) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(APort) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(ABody.size()) +
                    "\r\n";
  for (const std::string& h : AHeaders) {
    if (h.find_first_of("\r\n") != std::string::npos) {
      AError = "a header line holds a line break";
      return reply;
    }
    out += h;
    out += "\r\n";
  }
  out += "\r\n";
  out += ABody;
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  if (sent < out.size()) {
    AError = "the request did not go out";
    return reply;
  }
  // The peer closes the connection after the answer.
  std::string in;
  char buf[16384];
  while (WaitFor(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  const size_t end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.") || end == std::string::npos || in.size() < 12) {
    AError = "no answer from the peer";
    return reply;
  }
  reply.Status = std::atoi(in.c_str() + 9);
  reply.Body = in.substr(end + 4);
  // Header lines: "Name: value".
  size_t at = in.find("\r\n") + 2;
  while (at < end) {
    size_t eol = in.find("\r\n", at);
    std::string_view line(in.data() + at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && soap_peer_detail::LowerAscii(line.substr(0, colon)) == "content-type") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.ContentType = std::string(value);
    }
    at = eol + 2;
  }
  return reply;
}

// A Python script run as a peer of the tests: started as a child process that picks a
// loopback port itself and prints it ("PORT <n>"), stopped by its process id.
class TPythonPeer {
 public:
  TPythonPeer() = default;
  TPythonPeer(const TPythonPeer&) = delete;
  TPythonPeer& operator=(const TPythonPeer&) = delete;
  ~TPythonPeer() { Stop(); }

  // Starts `script` with `args`; false (and why in `error`) when it does not print its port
  // within a minute (a peer that starts Node, on a machine busy building, can take seconds).
  bool Start(const std::filesystem::path& script, const std::vector<std::string>& args, std::string& error) {
    Stop();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    std::vector<std::string> argv = {"python3", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The peer ends with the test program however that ends (see SpawnEndingWithParent).
    const std::string python = test_support::ProgramOnPath("python3");
    FPid = python.empty() ? -1 : test_support::SpawnEndingWithParent(python.c_str(), cargv.data(), environ, out[1], -1);
    ::close(out[1]);
    if (FPid <= 0) {
      ::close(out[0]);
      FPid = -1;
      error = "python3 not found";
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && soap_peer_detail::WaitFor(out[0], POLLIN, deadline)) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("PORT ")) {
      error = "the peer did not report its port: " + line;
      Stop();
      return false;
    }
    Port = std::atoi(line.c_str() + 5);
    if (Port <= 0) {
      error = "the peer reported no valid port: " + line;
      Stop();
      return false;
    }
    return true;
  }

  // Stops the peer: SIGTERM, at most five seconds for it to end, then SIGKILL.
  void Stop() {
    Port = 0;
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    if (test_support::WaitForChildEnd(FPid, std::chrono::seconds(5)) == FPid) {
      FPid = -1;
      return;
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

  bool Running() const { return FPid > 0; }

  int Port = 0;

 private:
  pid_t FPid = -1;
};

// The fake outside service. Plain HTTP unless started with "--tls CERT KEY" (see the
// script).
class TSoapPeer : public TPythonPeer {
 public:
  // Starts the peer with `args`; false (and why in `error`) when it does not start.
  bool Start(const std::vector<std::string>& args, std::string& error) {
    return TPythonPeer::Start(SoapPeerScript(), args, error);
  }

  // "127.0.0.1:<port>".
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port); }
  // "<scheme>://127.0.0.1:<port>", the form of an allowed proxy target.
  std::string Origin(std::string_view scheme = "http") const { return std::string(scheme) + "://" + HostPort(); }
  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return Origin(scheme) + std::string(path);
  }

  // The requests recorded since the last reset, oldest first (plain HTTP peers only).
  // `error` is set, and the list empty, when the peer did not give them.
  std::vector<TPeerCall> Calls(std::string& error) const {
    std::vector<TPeerCall> calls;
    TPeerReply r = PeerRequest(Port, "GET", "/calls", "", error);
    if (r.Status != 200) {
      if (error.empty()) error = "/calls answered " + std::to_string(r.Status);
      return calls;
    }
    auto value = JSON::ParseValue(r.Body);
    if (!value || value->Kind() != TJSONKind::jsList) {
      error = "no list of calls: " + r.Body;
      return calls;
    }
    for (const auto& item : value->AsList().Items()) {
      if (item->Kind() == TJSONKind::jsObject) calls.push_back(PeerCallOf(item->AsObject()));
    }
    return calls;
  }

  // One recorded request of the peer's list (the peers of tests/peers/ record them alike).
  static TPeerCall PeerCallOf(const TJSONObject& o) {
    TPeerCall c;
    c.Method = soap_peer_detail::StringField(o, "method");
    c.Path = soap_peer_detail::StringField(o, "path");
    c.Body = soap_peer_detail::BytesOf(soap_peer_detail::StringField(o, "body"));
    if (auto* port = o.Field("client_port"); port && port->Kind() == TJSONKind::jsNumber)
      c.ClientPort = static_cast<TJSONNumber*>(port)->IntValue;
    if (auto* h = o.Field("headers"); h && h->Kind() == TJSONKind::jsObject) {
      const TJSONObject& headers = h->AsObject();
      for (int i = 0; i < headers.Count(); ++i) {
        auto* v = headers.FieldByIndex(i);
        if (v->Kind() == TJSONKind::jsString)
          c.Headers[soap_peer_detail::LowerAscii(headers.NameOf(i))] = static_cast<TJSONString*>(v)->Value;
      }
    }
    return c;
  }

  // Forgets the recorded requests (and, on a peer that keeps any, its scripts and data);
  // false when the peer did not confirm.
  bool ResetCalls() const {
    std::string error;
    return PeerRequest(Port, "GET", "/reset", "", error).Status == 200;
  }
};

}  // namespace quarn::test_support
