// Stands in for scripts/audio_process_tap: `standin_tap stream PID` writes known float32 samples to standard
// output, a diagnostic line to standard error, and waits for SIGTERM (60 s at most, so none is left behind).
// TOVAK_STANDIN_MODE: "five" (default) the samples 1.5, -2.0, 0.5, -0.5, 0.99999994; "three_bytes" three
// bytes. TOVAK_STANDIN_LOG: a file that receives its arguments and "SIGTERM" when asked to end.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    const char* log_path = std::getenv("TOVAK_STANDIN_LOG");
    if (log_path) {
        std::ofstream log(log_path, std::ios::app);
        for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
        log << "\n";
    }
    const char* mode = std::getenv("TOVAK_STANDIN_MODE");
    if (mode && std::strcmp(mode, "three_bytes") == 0) {
        const unsigned char bytes[3] = {1, 2, 3};
        (void)!::write(1, bytes, sizeof bytes);
    } else {
        const float samples[] = {1.5f, -2.0f, 0.5f, -0.5f, 0.99999994f};
        (void)!::write(1, samples, sizeof samples);
    }
    const char diag[] = "standin: streaming\n";
    (void)!::write(2, diag, sizeof diag - 1);

    timespec limit{60, 0};
    if (sigtimedwait(&term, nullptr, &limit) == SIGTERM && log_path)
        std::ofstream(log_path, std::ios::app) << "SIGTERM\n";
    return 0;
}
