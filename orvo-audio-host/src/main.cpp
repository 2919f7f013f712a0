#include <string>
#include <vector>

#include "support/logging.h"
#include "startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (auto result = host::run(args); !result) {
        host::log_error(result.error());
        return 1;
    }
    return 0;
}
