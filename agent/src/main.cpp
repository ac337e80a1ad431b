// korvel-remote-helper: the answers to --version and --help, set-up, hello
// line, message loop, drain, and the end by a stopping signal where one came.
#include <unistd.h>

#include "command_line.hpp"
#include "core/wire/utf8.hpp"
#include "service/agent_services.hpp"
#include "service/message_loop.hpp"
#include "service/startup.hpp"
#include "service/stop_signals.hpp"

int main(int argc, char** argv) {
  // A person asking by hand; a host passes no arguments.
  if (auto status = korvel::answerCommandLine(argc, argv)) return *status;
  korvel::prepareProcess();
  auto home = korvel::absoluteHome();
  if (!home) {
    static constexpr char kMessage[] = "An absolute HOME is required\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return 1;
  }
  std::string temporary = korvel::temporaryDirectory();
  if (!korvel::isValidUtf8(temporary)) {
    // The hello line cannot carry it unaltered, so the agent does not start.
    static constexpr char kMessage[] = "The temporary directory is not UTF-8\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return 1;
  }
  // Everything the requests share, for the agent's life.
  korvel::AgentServices services(STDOUT_FILENO);
  korvel::writeHello(services.output(), *home, temporary);
  // After a stop signal, a host that reads no more replies is not waited for.
  korvel::runMessageLoop(services, STDIN_FILENO, korvel::stopSignals::notice(),
                         [] { korvel::stopSignals::endNow(korvel::stopSignals::received()); });
  // Stopped by a signal (or one came while the requests were answered):
  // the parent learns it from how the agent ends.
  if (int signal = korvel::stopSignals::received()) korvel::stopSignals::endBy(signal);
  return 0;
}
