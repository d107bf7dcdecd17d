// quarn-server: runs Quarn in Apache httpd in the foreground (see StandAloneLauncher.h).
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "hosts/standalone/StandAloneLauncher.h"
#include "hosts/standalone/StandAloneServer.h"

int main(int argc, char** argv) {
  // The launcher reports on the terminal; the application keeps its log in the data folder.
  quarn::FinalizeLog();
  // A closed terminal or pipe must not end the launcher before it has stopped the server.
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals wait for the launcher from its first moment, with their default
  // dispositions whatever it was started with (a background job ignores SIGINT and SIGQUIT,
  // nohup SIGHUP): one that comes before the launcher watches the web server is taken then
  // (before the start, the launcher ends with 0 and starts nothing), never lost nor fatal.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : quarn::cLauncherStopSignals) sigaddset(&stops, s);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  for (int s : quarn::cLauncherStopSignals) ::signal(s, SIG_DFL);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    quarn::TLauncherOptions options = quarn::ParseLauncherOptions(args);
    if (options.Help) {
      std::cout << quarn::LauncherUsage();
      return 0;
    }
    return quarn::RunLauncher(options);
  } catch (const quarn::EStandAloneError& e) {
    std::cerr << "quarn-server: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quarn-server: " << e.what() << std::endl;
    return 1;
  }
}
