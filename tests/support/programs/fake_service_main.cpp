// The fake service as a program, for tests that start the real application (and for the
// page's browser tests): `fake_service SCRIPT.json` answers as the script says, prints
// "fake service at http://127.0.0.1:PORT with control token TOKEN" (the token its control
// paths ask for, on the standard output only its starter reads) and serves until it is stopped
// with TERM or INT.
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_service SCRIPT.json\n");
        return 2;
    }
    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        testing_support::FakeService fake;
        fake.load_script(util::Json::parse(testing_support::read_text(argv[1])));
        std::printf("fake service at %s with control token %s\n", fake.origin().c_str(),
                    fake.control_token().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake service: %s\n", e.what());
        return 1;
    }
    return 0;
}
