// Korvel, the practice game: an X11 window with the fishing mini-game and the combat arena, and the
// generator of the assets that the assistant ships (--make-assets).
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "combat.hpp"
#include "event_log.hpp"
#include "fishing.hpp"
#include "input_gate.hpp"
#include "render.hpp"
#include "sounds.hpp"

// Xlib last: its macros (Success, None, Status) clash with the C++ headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace korvel;

namespace {

// ---- assets -------------------------------------------------------------------------------------------

bool write_wav(const fs::path& path, const std::vector<float>& x) {
    // libsndfile reads the format from this struct when it opens a file for writing, so all three
    // fields are set before sf_open.
    SF_INFO info{};
    info.samplerate = SOUND_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // Closes the file on return; sf_close also completes the WAV header, so the handle must not be
    // dropped without it.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
    std::vector<std::int16_t> pcm = to_pcm16(x);
    // The count is in samples, which equals frames here because the sound is mono. A short write
    // makes the function return false.
    return sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size())) ==
           static_cast<sf_count_t>(pcm.size());
}

// The shipped files live in git: squeeze them as far as the PNG encoder goes.
const std::vector<int> SMALL_PNG = {cv::IMWRITE_PNG_COMPRESSION, 9, cv::IMWRITE_PNG_STRATEGY,
                                    cv::IMWRITE_PNG_STRATEGY_FILTERED};

// Renders the templates, then the two result screenshots, then the two sounds. The return value is
// the process exit code: 0 when everything was written, 1 at the first file that fails, with the
// files before it left in place.
int make_assets(const fs::path& dir) {
    const cv::Size sz(TEMPLATE_W, TEMPLATE_H);
    std::error_code ec;
    // Errors land in `ec` and are not looked at here: a directory that could not be made shows up
    // as a failed write, which names the file.
    for (const char* sub : {"templates", "bg", "sounds"}) fs::create_directories(dir / sub, ec);
    auto fail = [](const fs::path& p) {
        std::fprintf(stderr, "Korvel: cannot write %s\n", p.c_str());
        return 1;
    };
    // One template to cut: the file it goes to and the screen, scene time and result to render.
    // The type is spelled korvel::Screen because Xlib declares a global Screen too, and the bare
    // name would be ambiguous.
    struct Cut {
        const char* file;
        korvel::Screen screen;
        double t;
        ResultView result;
    };
    const Cut cuts[] = {{"wait.png", korvel::Screen::Wait, 0.5, {}},
                        {"bite.png", korvel::Screen::Bite, 0.8, {}},
                        {"done.png", korvel::Screen::Result, 0.3, {true, 1, 51.0}},
                        {"battle.png", korvel::Screen::Battle, 0.4, {}}};
    for (const Cut& c : cuts) {
        // The third argument is the same for every template, so repeated runs ask for the same
        // pictures.
        cv::Mat frame = render_screen(c.screen, sz, 3, c.t, c.result);
        cv::Mat gray;
        // Renders the whole screen but keeps just the template's rectangle, in grey. frame(rect)
        // is a view into the frame, so nothing is copied before the conversion.
        cv::cvtColor(frame(template_rect(c.screen)), gray, cv::COLOR_BGR2GRAY);
        fs::path p = dir / "templates" / c.file;
        if (!cv::imwrite(p.string(), gray, SMALL_PNG)) return fail(p);
    }
    // Result screens of two different catches, whole window, as a screenshot hotkey saves them.
    const std::pair<const char*, ResultView> shots[] = {{"done.png", {true, 0, 42.5}},
                                                        {"done2.png", {true, 2, 63.1}}};
    // Both values move on with each shot, so the two pictures differ in more than the catch: the
    // first gets 11 and 1.3, the second 12 and 2.7.
    std::uint64_t seed = 11;
    double t = 1.3;
    for (const auto& [file, result] : shots) {
        fs::path p = dir / "bg" / file;
        if (!cv::imwrite(p.string(), render_screen(korvel::Screen::Result, sz, seed++, t, result), SMALL_PNG))
            return fail(p);
        t += 1.4;
    }
    if (!write_wav(dir / "sounds" / "dodge.wav", dodge_sound())) return fail(dir / "sounds" / "dodge.wav");
    if (!write_wav(dir / "sounds" / "counter.wav", counter_sound()))
        return fail(dir / "sounds" / "counter.wav");
    std::printf("assets written to %s\n", dir.c_str());
    return 0;
}

// ---- X11 ------------------------------------------------------------------------------------------------

struct DisplayCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed XOpenDisplay does not lead to
    // XCloseDisplay.
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A frame's XImage, in a shared-memory segment where the server offers one (a frame then costs the server
// one copy instead of a socket's worth of writes and reads), else over pixels we own. Xlib frees neither.
class FrameImage {
  public:
    // Tries shared memory first; share() leaves image_ null when that does not work out, and the
    // image is then built over own_. The id starts at -1 because 0 is a valid segment id.
    FrameImage(Display* d, Visual* v, int depth, cv::Size size) : display_(d), size_(size) {
        shm_.shmid = -1;
        if (XShmQueryExtension(d)) share(v, depth);
        if (!image_) {
            // Four bytes a pixel, with the matrix's own row step handed to Xlib as the line
            // length: 1280 pixels wide gives 5120 bytes a row.
            own_.create(size, CV_8UC4);
            image_ = XCreateImage(d, v, static_cast<unsigned>(depth), ZPixmap, 0,
                                  reinterpret_cast<char*>(own_.data), static_cast<unsigned>(size.width),
                                  static_cast<unsigned>(size.height), 32, static_cast<int>(own_.step));
        }
        // A header over the image's memory, not a copy: what is drawn into pixels_ is what put()
        // sends. It takes the line length from the XImage, which may pad its rows.
        if (image_)
            pixels_ = cv::Mat(size, CV_8UC4, image_->data, static_cast<std::size_t>(image_->bytes_per_line));
    }
    // The order matters: the server lets go of the segment first, with XSync waiting until it has,
    // then the XImage goes, and the mapping last.
    ~FrameImage() {
        if (attached_) {
            XShmDetach(display_, &shm_);
            XSync(display_, False);
        }
        if (image_) {
            // XDestroyImage frees the data pointer along with the image, but these pixels belong
            // to the segment or to own_, so the pointer is cleared first.
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        // shmat reports failure with -1, not null, so both values have to be ruled out before
        // detaching.
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        // An attached segment was already marked for removal in share(); this one covers a segment
        // that was created but could not be used.
        if (shm_.shmid >= 0 && !attached_) shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    // A copy would release the same segment and XImage a second time.
    FrameImage(const FrameImage&) = delete;
    FrameImage& operator=(const FrameImage&) = delete;
    // Draw into this with the same size and type. OpenCV reallocates a destination that does not
    // match, and the drawing would then land in memory the XImage does not point at.
    cv::Mat& pixels() { return pixels_; }

    void put(Window win, GC gc) {
        const auto w = static_cast<unsigned>(size_.width), h = static_cast<unsigned>(size_.height);
        if (attached_) {
            // The False asks for no completion event; the XSync below does the waiting instead.
            XShmPutImage(display_, win, gc, image_, 0, 0, 0, 0, w, h, False);
            // The server has read the segment before the next frame is drawn into it.
            XSync(display_, False);
        } else {
            // XPutImage takes its copy of the pixels into the request, so own_ can be drawn into
            // again at once and a flush is enough.
            XPutImage(display_, win, gc, image_, 0, 0, 0, 0, w, h);
            XFlush(display_);
        }
    }

  private:
    // Static because an X error handler is a plain function with no user pointer, so it cannot
    // reach the object whose attach failed.
    static inline bool attach_refused_ = false;

    // Builds the image, creates the segment, maps it here and then has the server map it. It ends
    // either with attached_ true and image_ usable, or with image_ null, which sends the
    // constructor to its own pixels.
    void share(Visual* v, int depth) {
        image_ = XShmCreateImage(display_, v, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                                 static_cast<unsigned>(size_.width), static_cast<unsigned>(size_.height));
        if (!image_) return;
        // Sized from the line length Xlib chose, not from the width: 5120 bytes a row and 800 rows
        // make 4,096,000 bytes. Mode 0600 limits access to the same user.
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid >= 0) shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmid >= 0 && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            image_->data = shm_.shmaddr;
            // The server just reads the pixels when it puts the image, so it needs no write
            // access.
            shm_.readOnly = True;
            // A server that cannot reach our memory (another machine's) refuses the attach with an error.
            attach_refused_ = false;
            // X errors arrive late. This sync brings in those of earlier requests while the old
            // handler is still in place, so they are not taken for a refused attach; the sync
            // after XShmAttach brings in the attach's own error before the handler is put back.
            XSync(display_, False);
            const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
                attach_refused_ = true;
                return 0;
            });
            XShmAttach(display_, &shm_);
            XSync(display_, False);
            XSetErrorHandler(previous);
            attached_ = !attach_refused_;
        }
        if (attached_) {
            // Gone with its last user even if we crash.
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            return;
        }
        // The fallback path: the pointer is cleared so that XDestroyImage does not free shared
        // memory. Whatever segment exists by now is left to the destructor.
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
    }

    Display* display_;
    cv::Size size_;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
    XImage* image_ = nullptr;
    cv::Mat own_, pixels_;
};

// Owns a file descriptor and closes it at scope end; a negative one, as a failed call returns, is
// held but not closed.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Saves the game's own frames at the moments that matter, each once per run, off the frame loop: a PNG
// encode would otherwise cost a frame or two.
class Snapshots {
  public:
    // With an empty directory no thread starts, and wants() turns every name down, so the class
    // does nothing.
    Snapshots(std::string dir, EventLog& log) : dir_(std::move(dir)), log_(log) {
        if (!dir_.empty()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~Snapshots() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        cv_.notify_all();
        thread_.join();  // what is queued is still written
    }
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Cheap enough to ask on every frame: it reads state that belongs to the frame loop and takes
    // no lock.
    bool wants(const std::string& name) const { return !dir_.empty() && !taken_.count(name); }
    // `about` goes into the snapshot's event: what the frame shows, read off the game's own state.
    void take(const std::string& name, const cv::Mat& frame, const Fields& about = {}) {
        if (!wants(name)) return;
        // Marked as taken when queued, not when written, so the following frames do not queue the
        // same name while the encoder works. A failed write is therefore not tried again.
        taken_.insert(name);
        {
            std::lock_guard lock(mutex_);
            // The clone is needed because copying a cv::Mat shares its pixels, and the loop draws
            // the next frame into the same buffer.
            queue_.push_back({name, frame.clone(), about});
        }
        cv_.notify_all();
    }

  private:
    struct Job {
        std::string name;
        cv::Mat frame;
        Fields about;
    };
    // The writer thread: takes one job at a time under the lock and encodes it with the lock
    // released, so take() does not wait for a PNG.
    void run(std::stop_token st) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
                // The wait ends on a stop or on a job, so an empty queue here means a stop. A stop
                // with jobs left goes on writing until the queue is empty.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            const fs::path path = fs::path(dir_) / (job.name + ".png");
            std::error_code ec;
            // An error is ignored here because the write then fails as well, and that is logged.
            fs::create_directories(dir_, ec);
            bool ok = false;
            try {
                ok = cv::imwrite(path.string(), job.frame);
            } catch (const cv::Exception&) {
                ok = false;
            }
            // These events come from the writer thread while the frame loop logs its own, so the
            // log has two writers and a snapshot's event can appear well after its frame.
            if (ok)
                log_.write("snapshot",
                           Fields().add("name", job.name).add("path", path.string()).add_all(job.about));
            else
                log_.write("snapshot_error", Fields().add("name", job.name).add("path", path.string()));
        }
    }

    std::string dir_;
    EventLog& log_;
    std::set<std::string> taken_;  // frame loop only
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::jthread thread_;  // last: joins before the queue goes
};

// The command line's values, with the defaults that hold when an option is left out. Ranges and
// allowed words are checked in main() by the parser, not here.
struct Options {
    std::string snapshots;
    std::string mode = "fishing";
    std::uint64_t seed = 1;
    std::string events;
    std::string title = "Korvel";
    // Empty when no position was given, else exactly X and Y; run_game tests for a size of 2 to
    // tell the cases apart.
    std::vector<int> position;
    std::vector<int> size{1280, 800};
    bool keep_size = false;
    double bite_window = 3.0;
    double deaf_sec = 0.0;
    std::vector<std::string> deaf_screens;
    double drop_share = 0.0;
    bool still = false;
    double ui_scale = 1.0;
    std::string layout = "stretch";
    bool chat_box = false;
};

// Maps a keysym to the letter FishingGame::key expects, with either case giving the lower-case
// letter, and 0 for a key the game has no use for.
char game_key(KeySym ks) {
    switch (ks) {
        case XK_a:
        case XK_A:
            return 'a';
        case XK_d:
        case XK_D:
            return 'd';
        case XK_f:
        case XK_F:
            return 'f';
        default:
            return 0;
    }
}

// Runs one game from window to exit: sets up signals, display, window and game, then loops over
// waiting, input and frames until exit_reason is set, and logs a summary. Returns 1 when the setup
// fails and 0 after an ordinary end, a signal included.
int run_game(const Options& opt) {
    EventLog log(opt.events);
    if (!log.ok(opt.events)) {
        std::fprintf(stderr, "Korvel: cannot open the event file %s\n", opt.events.c_str());
        return 1;
    }
    // Signals arrive through a descriptor; the sound server's threads inherit the mask.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    // Blocking comes before any thread starts, since a new thread copies its creator's mask. A
    // thread with these signals unblocked could receive one directly, and the default action would
    // end the process without the exit event.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    FdGuard sigfd(::signalfd(-1, &mask, SFD_CLOEXEC));

    // Has to be the first Xlib call in the process for the library's locking to work.
    XInitThreads();
    DisplayPtr dpy(XOpenDisplay(nullptr));
    if (!dpy) {
        std::fprintf(stderr, "Korvel: cannot open the X display\n");
        return 1;
    }
    Display* d = dpy.get();
    const int scr = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, scr);
    const int depth = DefaultDepth(d, scr);
    // These masks match the bytes that the BGR to BGRA conversion writes: blue lowest, then green,
    // then red. With another layout the frame's bytes would show as wrong colours.
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
        std::fprintf(stderr, "Korvel: needs a 24-bit TrueColor display\n");
        return 1;
    }
    cv::Size size(opt.size[0], opt.size[1]);
    const UiOptions ui{opt.ui_scale, layout_from_name(opt.layout).value_or(Layout::Stretch), opt.chat_box};
    const int x = opt.position.size() == 2 ? opt.position[0] : 0;
    const int y = opt.position.size() == 2 ? opt.position[1] : 0;
    Window win =
        XCreateSimpleWindow(d, RootWindow(d, scr), x, y, static_cast<unsigned>(size.width),
                            static_cast<unsigned>(size.height), 0, BlackPixel(d, scr), BlackPixel(d, scr));
    XStoreName(d, win, opt.title.c_str());
    // XStoreName sets the older title property; this one carries the same title as UTF-8. With
    // 8-bit items the length is the count of bytes, not of characters.
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(opt.title.data()),
                    static_cast<int>(opt.title.size()));
    std::string res_name = "korvel", res_class = "Korvel";
    XClassHint hint{res_name.data(), res_class.data()};
    XSetClassHint(d, win, &hint);
    // Xlib takes 32-bit property items as an array of long, even where long has 64 bits, so an
    // int's address would not do here.
    long pid = static_cast<long>(::getpid());
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSizeHints sh{};
    // USPosition marks the position as the user's own choice, which window managers tend to
    // honour; without --position the placement is left to them.
    sh.flags = PSize | (opt.position.size() == 2 ? USPosition : 0);
    sh.x = x;
    sh.y = y;
    sh.width = size.width;
    sh.height = size.height;
    if (opt.keep_size) {
        // What a window manager needs to refuse a resize; without one the game puts its size back itself.
        sh.flags |= PMinSize | PMaxSize;
        sh.min_width = sh.max_width = size.width;
        sh.min_height = sh.max_height = size.height;
    }
    XSetWMNormalHints(d, win, &sh);
    Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    // Makes the close button arrive as a ClientMessage, which ends the loop in order; otherwise
    // the manager may simply cut the connection.
    XSetWMProtocols(d, win, &wm_delete, 1);
    // Selected before the window is mapped, so that the MapNotify behind the "ready" event is not
    // missed. StructureNotifyMask brings the size changes too.
    XSelectInput(d, win,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                     ExposureMask | FocusChangeMask);
    Bool detectable = False;
    // With this on, a held key repeats as presses without releases between them, which is what
    // lets the loop tell a repeat from a new press.
    XkbSetDetectableAutoRepeat(d, True, &detectable);
    GC gc = XCreateGC(d, win, 0, nullptr);
    XMapRaised(d, win);
    XFlush(d);

    const double start = mono_now();
    std::optional<FishingGame> fishing;
    std::unique_ptr<CombatGame> combat;
    // Exactly one of `combat` and `fishing` is set from here on; the code below tests `fishing`
    // and takes combat for granted when it is empty.
    if (opt.mode == "combat") {
        try {
            combat = std::make_unique<CombatGame>(opt.seed, log);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Korvel: %s\n", e.what());
            // The graphics context and window are plain handles with no guard, so this early
            // return frees them by hand; the display closes itself.
            XFreeGC(d, gc);
            XDestroyWindow(d, win);
            return 1;
        }
    } else {
        FishingTuning tuning;
        tuning.bite_window = opt.bite_window;
        fishing.emplace(opt.seed, log, start, tuning);
        fishing->set_size(size);
        fishing->set_ui(ui);
    }

    // The screen names become enum values for the gate. An empty set means every screen, so --deaf
    // 2 alone affects them all, while adding --deaf-screens battle leaves the others listening
    // from the start.
    InputGateOptions gate_options{opt.deaf_sec, {}, opt.drop_share};
    for (const std::string& name : opt.deaf_screens)
        for (korvel::Screen sc : {korvel::Screen::Wait, korvel::Screen::Cast, korvel::Screen::Bite,
                                  korvel::Screen::Battle, korvel::Screen::Result, korvel::Screen::Combat})
            if (name == screen_name(sc)) gate_options.deaf_screens.insert(sc);
    InputGate gate(gate_options, opt.seed, log);
    // The screen the game shows now and since when; combat has one screen, shown from the start.
    auto screen_now = [&] {
        return fishing ? std::pair(fishing->screen(), fishing->screen_entered())
                       : std::pair(korvel::Screen::Combat, start);
    };
    // The gate judges a press by the screen showing at that moment, so the fishing game must be
    // advanced to `now` before this is called.
    auto take = [&](const std::string& input, bool down, double now) {
        const auto [screen, entered] = screen_now();
        return gate.take(input, down, screen, entered, now);
    };

    // Declared after `log`, so it is destroyed first: its thread may still write events until the
    // join.
    Snapshots snapshots(opt.snapshots, log);
    Renderer renderer(opt.seed, ui);
    cv::Mat frame(size, CV_8UC3);
    cv::Mat last_put;    // --still: the picture in the window now
    bool redraw = true;  // --still: put the next frame even when it shows the same picture
    auto image = std::make_unique<FrameImage>(d, visual, depth, size);
    cv::Size refused;  // the last size the game put back (--keep-size)
    // Keyed by keycode, since that is the same for a press and its release; the name is kept for
    // the exit event.
    std::map<unsigned, std::string> held_keys;
    std::set<unsigned> held_buttons;
    bool ready = false;
    std::string exit_reason;

    const double period = 1.0 / 60.0;
    double next_frame = mono_now();
    double last_frame = 0.0, window_start = mono_now(), max_gap = 0.0, sum_gap = 0.0, sum_work = 0.0;
    int frames_in_window = 0, late = 0;
    long long frames_total = 0;

    const int xfd = ConnectionNumber(d);
    while (exit_reason.empty()) {
        double now = mono_now();
        double wait = std::max(0.0, next_frame - now);
        // Splits the seconds for ppoll: a wait of 0.0125 becomes 0 s and 12,500,000 ns. The clamp
        // above keeps an overdue frame from giving a negative time.
        timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
        pollfd fds[2] = {{xfd, POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
        // Xlib may already hold events it has read from the socket, and poll would then sleep on
        // an idle descriptor with input waiting. When the poll is skipped, revents keeps its
        // initial 0 and a signal is picked up on a later pass.
        if (XPending(d) == 0) ::ppoll(fds, 2, &ts, nullptr);
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (::read(sigfd.get(), &si, sizeof si) == sizeof si)
                exit_reason = si.ssi_signo == SIGTERM  ? "SIGTERM"
                              : si.ssi_signo == SIGINT ? "SIGINT"
                                                       : "SIGHUP";
        }
        // Empties the queue before a frame is drawn, so the frame reflects all input received so
        // far.
        while (exit_reason.empty() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            // Each event gets its own time, as it is taken off the queue, rather than the time the
            // loop woke up.
            now = mono_now();
            // The server sets send_event on events made with XSendEvent, so the log can tell those
            // from real or emulated devices.
            const char* route = ev.xany.send_event ? "sent" : "device";
            switch (ev.type) {
                case KeyPress:
                case KeyRelease: {
                    const bool down = ev.type == KeyPress;
                    // Index 0 is the key without modifiers, so Shift does not change which key
                    // this is.
                    KeySym ks = XLookupKeysym(&ev.xkey, 0);
                    const char* ksname = XKeysymToString(ks);
                    std::string name = ksname ? ksname : "keycode" + std::to_string(ev.xkey.keycode);
                    // The break leaves the switch before the press is logged or reaches the game.
                    // A sent press for a key already held is let through.
                    if (down && held_keys.count(ev.xkey.keycode) && !ev.xany.send_event)
                        break;  // auto-repeat
                    if (down)
                        held_keys[ev.xkey.keycode] = name;
                    else
                        held_keys.erase(ev.xkey.keycode);
                    log.write("key",
                              Fields()
                                  .add("key", name)
                                  .add("keycode", static_cast<int>(ev.xkey.keycode))
                                  .add("down", down)
                                  .add("route", route),
                              now);
                    if (fishing) {
                        // The order counts: advance() first brings the game to this moment, then
                        // the gate sees the right screen, and then the key acts.
                        fishing->advance(now);
                        // Keys without a use stop at game_key, so they neither use up one of the
                        // gate's random draws nor get logged as ignored.
                        if (char k = game_key(ks); k && take(std::string("key ") + k, down, now))
                            fishing->key(k, down, now);
                    }
                    break;
                }
                case ButtonPress:
                case ButtonRelease: {
                    const bool down = ev.type == ButtonPress;
                    if (down)
                        held_buttons.insert(ev.xbutton.button);
                    else
                        held_buttons.erase(ev.xbutton.button);
                    log.write("button",
                              Fields()
                                  .add("button", static_cast<int>(ev.xbutton.button))
                                  .add("down", down)
                                  .add("x", ev.xbutton.x)
                                  .add("y", ev.xbutton.y)
                                  .add("route", route),
                              now);
                    const unsigned b = ev.xbutton.button;
                    if (fishing && b == Button1) {
                        fishing->advance(now);
                        // The gate is asked before `down` is tested so that releases reach it as
                        // well, which clears its note of a press it swallowed.
                        if (take("button 1", down, now) && down)
                            fishing->left_click(cv::Point(ev.xbutton.x, ev.xbutton.y), now);
                    }
                    if (combat && (b == Button1 || b == Button3) &&
                        take("button " + std::to_string(b), down, now) && down) {
                        if (b == Button3) combat->right_click(now);
                        if (b == Button1) combat->left_click(now);
                    }
                    break;
                }
                case Expose:
                    redraw = true;
                    break;
                case ConfigureNotify: {
                    cv::Size s(ev.xconfigure.width, ev.xconfigure.height);
                    // Back at the wanted size, so the last refusal is forgotten and the same size
                    // can be answered again later.
                    if (s == size) refused = cv::Size();
                    if (opt.keep_size && s != size && s.width > 0 && s.height > 0) {
                        // Asked once per size: a manager that insists (a tiling one) gets no request storm.
                        if (s != refused) {
                            // With 1280x800 wanted and 1000x700 imposed, the first notice sends
                            // one resize request; further notices of 1000x700 do nothing until
                            // another size comes in between.
                            refused = s;
                            XResizeWindow(d, win, static_cast<unsigned>(size.width),
                                          static_cast<unsigned>(size.height));
                            log.write("resize_refused", Fields().add("w", s.width).add("h", s.height), now);
                        }
                        break;
                    }
                    if (s != size && s.width > 0 && s.height > 0) {
                        // This notice also comes when the window merely moves, hence the size
                        // test. The frame, the image and the game's hit test must all change
                        // together: the conversion into the image relies on equal sizes.
                        size = s;
                        frame.create(size, CV_8UC3);
                        image = std::make_unique<FrameImage>(d, visual, depth, size);
                        if (fishing) fishing->set_size(size);
                        log.write("resize", Fields().add("w", size.width).add("h", size.height), now);
                    }
                    break;
                }
                case MapNotify:
                    // A window can be mapped again after being hidden; "ready" is logged for the
                    // first time only.
                    if (!ready) {
                        ready = true;
                        log.write("ready",
                                  Fields()
                                      .add("window", static_cast<long long>(win))
                                      .add("pid", static_cast<long long>(pid))
                                      .add("mode", opt.mode)
                                      .add("seed", static_cast<long long>(opt.seed))
                                      .add("w", size.width)
                                      .add("h", size.height)
                                      .add("ui_scale", opt.ui_scale, 3)
                                      .add("layout", layout_name(ui.layout))
                                      .add("chat_box", opt.chat_box),
                                  now);
                    }
                    break;
                case FocusIn:
                case FocusOut:
                    log.write("focus", Fields().add("in", ev.type == FocusIn), now);
                    break;
                case ClientMessage:
                    if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) exit_reason = "closed";
                    break;
                default:
                    break;
            }
        }
        now = mono_now();
        // Input often wakes the loop before the frame is due; it then goes back to wait for what
        // is left of the period.
        if (!exit_reason.empty() || now < next_frame) continue;

        const double work_start = now;
        SceneState st;
        // A fixed 0 stops whatever the renderer animates by time, while the game itself still
        // advances by the real clock below.
        st.t = opt.still ? 0.0 : now - start;
        if (fishing) {
            fishing->advance(now);
            fishing->fill_scene(st);
        } else {
            combat->advance(now);
            combat->fill_scene(st, now);
        }
        renderer.render(st, frame);
        // Still: the window is drawn into only when its picture changes, as a game with nothing moving would.
        const bool put = !opt.still || redraw || last_put.size() != frame.size() ||
                         std::memcmp(last_put.data, frame.data, frame.total() * frame.elemSize()) != 0;
        // Before the first put last_put is empty, so the size comparison already decides and the
        // byte comparison is not reached with a null pointer.
        if (put) {
            // The destination already has this size and four channels, so the conversion writes
            // straight into the image's memory.
            cv::cvtColor(frame, image->pixels(), cv::COLOR_BGR2BGRA);
            image->put(win, gc);
            if (opt.still) frame.copyTo(last_put);
            redraw = false;
        }

        // Taken after the put, so the reaction clock starts no earlier than the request to show
        // the picture. A frame that --still did not put counts as well, because the window already
        // shows the same picture.
        const double shown = mono_now();
        if (fishing) fishing->frame_shown(shown);
        switch (st.screen) {
            case korvel::Screen::Bite:
                snapshots.take("bite", frame);
                break;
            case korvel::Screen::Battle:
                // Waits for a frame with A or D held. The bar is read before any further input or
                // advance, so the columns logged belong to the picture saved.
                if (fishing->battle_key_held()) {
                    const BarPixels bar = fishing->bar_reading();
                    snapshots.take("battle", frame,
                                   Fields()
                                       .add("zone_left", bar.zone_left)
                                       .add("zone_right", bar.zone_right)
                                       .add("marker_x", bar.marker_x));
                }
                break;
            case korvel::Screen::Result:
                snapshots.take("result", frame);
                break;
            case korvel::Screen::Combat:
                // The two tests are independent: one frame may be saved under both names.
                if (st.combat.warning_active) snapshots.take("warning", frame);
                if (st.combat.last_attack_age < 0.15) snapshots.take("counter", frame);
                break;
            default:
                break;
        }
        // Counts from the start of the update to the end of the put; queueing snapshots is left
        // out.
        sum_work += shown - work_start;
        // Zero means there is no earlier frame, so the first one adds no gap.
        if (last_frame > 0) {
            double gap = shown - last_frame;
            max_gap = std::max(max_gap, gap);
            sum_gap += gap;
        }
        last_frame = shown;
        ++frames_in_window;
        ++frames_total;
        // Counts on from the planned time and not from `shown`, so small delays do not add up and
        // slow the rate.
        next_frame += period;
        // The period is about 16.7 ms. A frame planned for 0 and shown at 20 ms leaves the next at
        // 16.7, due at once, so the rhythm recovers. Shown at 40 ms it is 23.3 ms past the next
        // tick, so that tick is dropped and the next frame is set for 56.7.
        if (shown - next_frame > period) {  // fell behind: drop the missed ticks instead of racing
            ++late;
            next_frame = shown + period;
        }
        if (shown - window_start >= 1.0) {
            log.write("frames",
                      Fields()
                          .add("n", frames_in_window)
                          .add("mean_ms", frames_in_window > 1 ? sum_gap / frames_in_window * 1000.0 : 0.0, 3)
                          .add("max_ms", max_gap * 1000.0, 3)
                          .add("late", late)
                          .add("work_ms", sum_work / std::max(1, frames_in_window) * 1000.0, 3),
                      shown);
            // last_frame is not reset, so the gap across the boundary counts in the next window.
            sum_work = 0.0;
            window_start = shown;
            frames_in_window = 0;
            sum_gap = 0.0;
            max_gap = 0.0;
            late = 0;
        }
    }

    // Names what was still down at the end, as the window saw it, including presses that the gate
    // kept from the game.
    std::vector<std::string> keys, buttons;
    for (const auto& [code, name] : held_keys) keys.push_back(name);
    for (unsigned b : held_buttons) buttons.push_back(std::to_string(b));
    Fields exit_fields;
    exit_fields.add("reason", exit_reason)
        .add_list("held_keys", keys)
        .add_list("held_buttons", buttons)
        .add("frames", frames_total);
    if (fishing) {
        const FishingGame::Reactions r = fishing->reactions();
        exit_fields.add("reactions", r.count)
            .add("reaction_median_ms", r.median_ms, 2)
            .add("reaction_worst_ms", r.worst_ms, 2)
            .add("unanswered", r.unanswered);
    }
    log.write("exit", exit_fields);
    // The image's destructor still talks to the server, so it goes while the display is open. The
    // snapshot thread is joined on return, so its last events can follow "exit" in the log.
    combat.reset();
    image.reset();
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XFlush(d);
    return 0;
}

}  // namespace

// The options are bound to `opt` by reference, so parsing fills it in place and an omitted option
// keeps its default.
int main(int argc, char** argv) {
    CLI::App app{"Korvel: the practice game that tovak-mac plays"};
    Options opt;
    std::string assets_dir;
    app.add_option("--mode", opt.mode, "fishing or combat")->check(CLI::IsMember({"fishing", "combat"}));
    app.add_option("--seed", opt.seed, "seed of every random choice");
    app.add_option("--events", opt.events, "append every event to this file as JSON lines");
    app.add_option("--title", opt.title, "window title");
    app.add_option("--position", opt.position, "window position X Y")->expected(2);
    // The range applies to each of the two numbers, and expected(2) is what lets run_game index
    // both without a check.
    app.add_option("--size", opt.size, "initial window size W H")->expected(2)->check(CLI::Range(64, 8192));
    app.add_flag(
        "--keep-size", opt.keep_size,
        "refuse resizes: the window keeps its initial size (asks the window manager, else resizes back)");
    app.add_option("--bite-window", opt.bite_window, "seconds to strike once a fish bites")
        ->check(CLI::Range(0.1, 60.0));
    app.add_option("--deaf", opt.deaf_sec, "each screen ignores presses for its first SEC seconds")
        ->check(CLI::Range(0.0, 60.0));
    app.add_option("--deaf-screens", opt.deaf_screens,
                   "only these screens are deaf (wait, cast, bite, battle, result)")
        ->delimiter(',')
        ->check(CLI::IsMember({"wait", "cast", "bite", "battle", "result", "combat"}));
    app.add_option("--drop", opt.drop_share, "share of presses (keys and clicks) lost at random, seeded")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--ui-scale", opt.ui_scale,
                   "the fishing screens' panels, bar and button drawn this many times larger, each about its "
                   "own centre")
        ->check(CLI::Range(0.5, 2.0));
    app.add_option(
           "--layout", opt.layout,
           "how the interface sits in a window of another size than 1139 x 748: stretch (in fractions "
           "of the window), keep (pixel sizes kept, at the same fractions) or centre (the whole "
           "layout at its pixel size, centred)")
        ->check(CLI::IsMember({"stretch", "keep", "centre"}));
    app.add_flag("--chat-box", opt.chat_box,
                 "a chat box of other players' lines over the lower left of the fishing screens");
    app.add_flag("--still", opt.still,
                 "nothing animates: the window is drawn into only when the game's picture changes");
    app.add_option("--snapshots", opt.snapshots,
                   "save bite.png, battle.png and result.png (combat: warning.png, counter.png) here");
    app.add_option("--make-assets", assets_dir,
                   "render the templates, screenshots and sounds into DIR and exit");
    // This macro returns from main() by itself, after --help as well as after a bad argument, with
    // the parser's exit code.
    CLI11_PARSE(app, argc, argv);
    // Asset making takes precedence over the game options and opens no display, so it also works
    // without an X server.
    if (!assets_dir.empty()) return make_assets(assets_dir);
    return run_game(opt);
}
