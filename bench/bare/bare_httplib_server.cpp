// The bare server of the start-up benchmark: cpp-httplib serving one file on every path, on
// a free loopback port, then the browser ($BROWSER) started on its address, as the program
// does on its way to the window. Usage: bare_httplib_server FILE [PATH]
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <httplib.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [PATH]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = argc > 2 ? argv[2] : "/";

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html; charset=utf-8"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;

  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    char* args[] = {const_cast<char*>(browser), url.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, browser, nullptr, nullptr, args, environ) == 0)
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  server.listen_after_bind();
  return 0;
}
