// TalvoRouting, the routing helper: the service manager runs it as root. With
// no arguments (the routing control daemon) it serves the routing requests of
// the desktop app over the local channel; with the single argument "--route"
// (the routing data daemon) it takes the routing lease and becomes the
// routing core. It reads no environment variable and prints nothing; every
// refusal before serving exits with status 2.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "routing-helper/HelperEnvironment.hpp"
#include "routing-helper/Listener.hpp"
#include "routing-helper/RouteMode.hpp"

int main(int argc, char** argv) {
    ::umask(077);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto mode = talvo::routing_helper::helperMode(::getuid(), arguments);
    if (!mode) {
        return 2;
    }
    const talvo::routing_helper::HelperEnvironment environment = talvo::routing_helper::HelperEnvironment::system();
    if (*mode == talvo::routing_helper::HelperMode::route) {
        return talvo::routing_helper::routeMode(environment);
    }
    return talvo::routing_helper::listenerMode(environment);
}
