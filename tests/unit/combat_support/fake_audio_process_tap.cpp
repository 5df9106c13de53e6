// Stand-in for the audio helper in the listener tests. Copied to <tree>/scripts/audio_process_tap, it reads
// its script from files beside itself:
//   stderr.bin  bytes written to standard error first
//   stream.bin  bytes written to standard output
//   status      its exit status (default 0)
//   mode        "exit" (default): exit after writing; "hold": keep the stream open until SIGTERM (at most
//               6 s); "deaf": close the stream, then stay 6 s, ignoring SIGTERM
// and leaves behind args.txt (its arguments after the path, one a line), pid.txt and, on SIGTERM, terminated.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_terminated = 0;
void on_term(int) {
    g_terminated = 1;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::path(argv[0]).parent_path();
    std::string mode = slurp(dir / "mode");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
    if (mode == "deaf") {
        std::signal(SIGTERM, SIG_IGN);
    } else {
        struct sigaction sa {};
        sa.sa_handler = on_term;
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    {
        std::ofstream args(dir / "args.txt");
        for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
        std::ofstream(dir / "pid.txt") << ::getpid() << '\n';
    }
    write_all(2, slurp(dir / "stderr.bin"));
    write_all(1, slurp(dir / "stream.bin"));
    if (mode == "deaf") ::close(1);
    if (mode == "hold" || mode == "deaf") {
        for (int i = 0; i < 600 && !g_terminated; ++i) ::usleep(10000);
    }
    if (g_terminated) std::ofstream(dir / "terminated") << "1\n";
    const std::string status = slurp(dir / "status");
    return status.empty() ? 0 : std::stoi(status);
}
