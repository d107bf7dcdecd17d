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
