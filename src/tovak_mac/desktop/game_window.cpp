/*
 * Finds a window by keyword and acts on it through two platform views: the window list, which
 * supplies id, owner, title and bounds, and the accessibility windows of the owning pid, which can
 * be raised, resized or moved. The pid and title in WindowInfo link the two, so the accessibility
 * window is matched again on each change. Capture needs only the window id: it fetches an image,
 * converts it to BGR and cuts out the wanted part. Lookups and changes throw when they fail, while
 * capture returns nothing if no usable image comes back.
 */
#include "tovak_mac/desktop/game_window.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/accessibility.hpp"
#include "tovak_mac/util/format.hpp"

namespace tovak {

namespace {

using platform::AX_SUCCESS;
using platform::AxWindow;
using platform::BoundsRecord;

std::string text_or_empty(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

// An absent size counts as 0, so such a window fails any positive minimum in the lookup instead of
// raising an error.
double key_or_zero(const std::optional<double>& value) {
    return value.value_or(0.0);
}

// The accessibility title as the messages show it: empty where the read fails or gives none.
std::optional<std::string> read_title(AxWindow window, bool& ok) {
    std::optional<std::string> title;
    ok = platform::desktop().accessibility().copy_title(window, title) == AX_SUCCESS;
    return ok ? title : std::nullopt;
}

// Unlike key_or_zero, this refuses an absent value: a zero put in its place would silently capture
// a different rectangle.
double require_bounds_key(const std::optional<double>& value, const char* key) {
    if (!value) throw InvalidArgumentError(std::string("capture_window_bgr: 窗口边界缺少 \"") + key + "\"");
    return *value;
}

}  // namespace

std::vector<platform::WindowEntry> list_visible_windows() {
    return platform::desktop().windows().copy_window_list();
}

bool _owned_by_keyword(const WindowInfo& win, const std::string& keyword) {
    return win.owner.find(keyword) != std::string::npos;
}

std::string _not_resized_line(const WindowInfo& win, const std::string& keyword) {
    return "窗口 " + quote(win.title) + " 属于 " + quote(win.owner) + "，只有标题含 " + quote(keyword) +
           "：不是游戏本身的窗口，不改变它的大小";
}

namespace {

// One window that passed the lookup's filters, with the two values that rank it; the note's
// reasons are read from the same values, so they agree with the sort.
struct Candidate {
    WindowInfo info;
    bool owned = false;
    double area = 0;
};

// Whole pixels, cut toward zero; printed rather than cast, since a reported size may be any double.
std::string whole(double value) {
    // Adding 0.0 turns a negative zero into a plain one: -0.4 truncates to -0.0, which would
    // otherwise print as "-0".
    return format_fixed(std::trunc(value) + 0.0, 0);
}

std::string size_of(const WindowInfo& win) {
    return whole(key_or_zero(win.bounds.width)) + "×" + whole(key_or_zero(win.bounds.height));
}

std::string named(const Candidate& c) {
    return quote(c.info.owner) + " 的窗口 " + quote(c.info.title);
}

// Why `chosen` came first; the candidates are in their ranked order.
std::string chosen_reason(const std::vector<Candidate>& ranked) {
    // The list must not be empty, since both front() and begin() + 1 rely on a first element.
    const Candidate& chosen = ranked.front();
    std::string reason = chosen.owned ? "属于游戏" : "只有标题含关键字";
    // The area only decided it when another window of the same rank was there.
    const auto rival = std::find_if(ranked.begin() + 1, ranked.end(),
                                    [&](const Candidate& c) { return c.owned == chosen.owned; });
    // Areas fall within a rank, so the first rival is also the largest one. If its area equals the
    // chosen one's, only the list order separated them; otherwise size did.
    if (rival != ranked.end()) reason += rival->area == chosen.area ? "，最大且排在最前" : "，最大";
    return reason;
}

std::string passed_over_reason(const Candidate& chosen, const Candidate& other) {
    // Owned windows sort first, so a difference here can only mean that the chosen window is owned
    // and this one is not.
    if (other.owned != chosen.owned) return "只有标题含关键字";
    return other.area == chosen.area ? "一样大，排在后面" : "较小";
}

// Called with at least two candidates; with one, the sentence would end without naming a window
// passed over.
std::string choice_note(const std::string& keyword, const std::vector<Candidate>& ranked) {
    const Candidate& chosen = ranked.front();
    std::string note = "有 " + std::to_string(ranked.size()) + " 个窗口包含 " + quote(keyword) + "：选了 " +
                       named(chosen) + "（" + size_of(chosen.info) + "，" + chosen_reason(ranked) +
                       "），没选 ";
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        if (i > 1) note += "、";
        note += named(ranked[i]) + "（" + size_of(ranked[i].info) + "，" +
                passed_over_reason(chosen, ranked[i]) + "）";
    }
    return note;
}

}  // namespace

WindowChoice require_window_choice_by_keyword(const std::string& keyword, int min_width, int min_height,
                                              int layer) {
    std::vector<Candidate> candidates;
    for (const auto& entry : platform::desktop().windows().copy_window_list()) {
        // An entry that reports no layer is treated as being on layer 0.
        if (entry.layer.value_or(0) != layer) continue;
        const BoundsRecord bounds = entry.bounds.value_or(BoundsRecord{});
        const double width = key_or_zero(bounds.width), height = key_or_zero(bounds.height);
        // Written as a negated "large enough" so that a NaN size is rejected too; every comparison
        // with NaN is false.
        if (!(width >= min_width && height >= min_height)) continue;
        const std::string owner = text_or_empty(entry.owner_name), title = text_or_empty(entry.title);
        // The search compares bytes and respects case; an empty keyword is found in every string
        // and so filters nothing.
        if (owner.find(keyword) == std::string::npos && title.find(keyword) == std::string::npos) continue;
        WindowInfo info{entry.number, entry.owner_pid, owner, title, bounds};
        const bool owned = _owned_by_keyword(info, keyword);
        candidates.push_back(Candidate{std::move(info), owned, width * height});
    }
    if (candidates.empty()) throw WindowNotFoundError("找不到包含 " + quote(keyword) + " 的窗口");
    // Stable: among equals the one listed first (frontmost) stays first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Ownership outranks size: an owned 500×400 window comes before a 1920×1080 one that
        // matches by title alone. Area is compared only within the same rank.
        if (a.owned != b.owned) return a.owned;
        return a.area > b.area;
    });
    WindowChoice choice{candidates.front().info, std::nullopt};
    if (candidates.size() > 1) choice.note = choice_note(keyword, candidates);
    return choice;
}

WindowInfo require_window_by_keyword(const std::string& keyword, int min_width, int min_height, int layer) {
    return require_window_choice_by_keyword(keyword, min_width, min_height, layer).window;
}

std::optional<AxWindow> _pick_ax_window_from_list(const std::vector<AxWindow>& windows,
                                                  const std::string& title) {
    const std::string needle = strip_unicode(title);
    // A lone window is taken before any title is compared, so it is found even when the two views
    // give different titles or none.
    if (windows.size() == 1) return windows.front();
    // Among several windows an empty title identifies nothing; without this check it would match
    // the first untitled one.
    if (needle.empty()) return std::nullopt;
    for (AxWindow window : windows) {
        bool ok = false;
        auto candidate = read_title(window, ok);
        // A failed read must not pass as an empty title, so that window is skipped and the search
        // goes on.
        if (!ok) continue;
        if (strip_unicode(text_or_empty(candidate)) == needle) return window;
    }
    return std::nullopt;
}

std::optional<AxWindow> _ax_window_element_matching_window_info(const WindowInfo& win) {
    std::vector<AxWindow> windows;
    // A failed query and an empty list both end as nothing here; ax_window_to_change makes the
    // same query itself because its message reports the error code.
    if (platform::desktop().accessibility().copy_windows(win.pid, windows) != AX_SUCCESS || windows.empty())
        return std::nullopt;
    return _pick_ax_window_from_list(windows, win.title);
}

void bring_window_to_front(const WindowInfo& win) {
    require_accessibility_trusted();
    auto& ax = platform::desktop().accessibility();
    // An application that is not (or no longer) running is no reason to stop: the raise below decides.
    ax.activate_application(win.pid);
    // No match is an error rather than a reason to raise some other window of the same
    // application.
    auto window = _ax_window_element_matching_window_info(win);
    if (!window)
        throw RuntimeError("无法定位 pid=" + std::to_string(win.pid) + " 的 AX 窗口以置前（标题 " +
                           quote(win.title) + "）");
    const int err_raise = ax.raise(*window);
    if (err_raise != AX_SUCCESS)
        throw RuntimeError("将窗口置于前台失败 (AX error " + std::to_string(err_raise) + ")");
}

namespace {

// The accessibility window that stands for the record, to resize or move.
AxWindow ax_window_to_change(const WindowInfo& win) {
    // The permission is checked before the windows are listed, so a missing one is reported as
    // such and not as a failed listing.
    require_accessibility_trusted();
    auto& ax = platform::desktop().accessibility();
    std::vector<AxWindow> windows;
    const int err = ax.copy_windows(win.pid, windows);
    if (err != AX_SUCCESS || windows.empty())
        throw RuntimeError("无法枚举 pid=" + std::to_string(win.pid) + " 的 AX 窗口 (AX error " +
                           std::to_string(err) + "); 权限或应用状态?");
    auto window = _pick_ax_window_from_list(windows, win.title);
    if (!window) {
        // The titles are gathered only for the error message, to show what the wanted title was
        // compared with; an unreadable one appears as empty.
        std::vector<std::string> titles;
        for (AxWindow w : windows) {
            bool ok = false;
            titles.push_back(text_or_empty(read_title(w, ok)));
        }
        throw RuntimeError("pid=" + std::to_string(win.pid) + " 下未找到标题 " + quote(win.title) +
                           " 对应的 AX 窗口；当前 AX 标题列表: " + quote_list(titles));
    }
    return *window;
}

}  // namespace

void resize_window(const WindowInfo& win, int width, int height, int min_size) {
    // The size is checked before anything else so that a bad size never brings up the permission prompt.
    if (width < min_size || height < min_size)
        throw InvalidArgumentError("宽高须 ≥ " + std::to_string(min_size) + "，现为 " +
                                   std::to_string(width) + "×" + std::to_string(height));
    // ax_window_to_change throws when it finds no window, so set_size runs only with a matched
    // one.
    const int set_err = platform::desktop().accessibility().set_size(
        ax_window_to_change(win), static_cast<double>(width), static_cast<double>(height));
    if (set_err != AX_SUCCESS)
        throw RuntimeError("设置窗口尺寸失败 (AX error " + std::to_string(set_err) + ")");
}

void move_window(const WindowInfo& win, int x, int y) {
    const int err = platform::desktop().accessibility().set_position(ax_window_to_change(win), x, y);
    if (err != AX_SUCCESS) throw RuntimeError("移动窗口失败 (AX error " + std::to_string(err) + ")");
}

std::optional<cv::Mat> window_image_bgra(const platform::WindowImage& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    // A stride shorter than a row of pixels never comes from a window image; reading it would run rows
    // together.
    if (image.bytes_per_row < image.width * 4) return std::nullopt;
    // Dividing avoids a product that could overflow. Every row, the last included, needs its full
    // stride: at 1664 bytes per row, 300 rows need 499200 bytes, and one byte fewer gives 299 and
    // is refused.
    if (image.bytes.size() / image.bytes_per_row < image.height) return std::nullopt;
    // cv::Mat takes a non-const pointer, hence the cast; the image is const, so callers must only
    // read through this header.
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                   const_cast<std::uint8_t*>(image.bytes.data()), image.bytes_per_row);
}

std::optional<cv::Mat> window_image_to_bgr(const platform::WindowImage& image) {
    const auto bgra = window_image_bgra(image);
    if (!bgra) return std::nullopt;
    cv::Mat bgr;
    // cvtColor allocates bgr its own pixels, so the result stays valid after the platform image is
    // gone.
    cv::cvtColor(*bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

std::optional<cv::Mat> capture_window_bgr(long long window_id, const std::optional<BoundsRecord>& bounds,
                                          double top_ratio, const std::optional<NormRect>& norm_roi) {
    std::optional<platform::Rect> rect;
    // Bounds that are given must be complete; without them rect stays empty and the platform is
    // asked for no particular rectangle.
    if (bounds)
        rect = platform::Rect{require_bounds_key(bounds->x, "X"), require_bounds_key(bounds->y, "Y"),
                              require_bounds_key(bounds->width, "Width"),
                              require_bounds_key(bounds->height, "Height")};
    auto image = platform::desktop().windows().create_window_image(window_id, rect);
    if (!image) return std::nullopt;
    auto bgr = window_image_to_bgr(*image);
    if (!bgr) return std::nullopt;
    // A region takes precedence, and top_ratio is then ignored.
    if (norm_roi) return crop_bgr_norm_roi(*bgr, *norm_roi);
    const double r = top_ratio;
    // Any ratio outside the open range, 1.0 and NaN included, keeps the full picture.
    if (r > 0 && r < 1) {
        // nearbyint rounds a half to the even neighbour under the default rounding mode.
        const int n = std::max(1, static_cast<int>(std::nearbyint(bgr->rows * r)));
        // The row count is at least 1 and at most the height: 5 rows at 0.5 give 2.5, rounded to
        // 2, and 300 rows at 0.001 give 0, raised to 1. rowRange shares the pixels of bgr through
        // its reference count, so the returned part stays valid.
        return bgr->rowRange(0, std::min(n, bgr->rows));
    }
    return bgr;
}

}  // namespace tovak
