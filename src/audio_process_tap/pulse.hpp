#pragma once
// Owning handles for the libpulse objects the helper uses. Each one detaches its callbacks before
// letting go, so nothing calls back into an object that is being torn down.
#include <pulse/pulseaudio.h>

#include <memory>

namespace tovak::tap {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;

struct ContextRelease {
    void operator()(pa_context* c) const {
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
using Context = std::unique_ptr<pa_context, ContextRelease>;

struct StreamRelease {
    void operator()(pa_stream* s) const {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
using Stream = std::unique_ptr<pa_stream, StreamRelease>;

// A pending request is cancelled when its handle goes, so its callback never sees freed user data.
struct OperationRelease {
    void operator()(pa_operation* o) const {
        if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
        pa_operation_unref(o);
    }
};
using Operation = std::unique_ptr<pa_operation, OperationRelease>;

struct TimeEventFree {
    pa_mainloop_api* api = nullptr;
    void operator()(pa_time_event* e) const { api->time_free(e); }
};
using TimeEvent = std::unique_ptr<pa_time_event, TimeEventFree>;

struct IoEventFree {
    pa_mainloop_api* api = nullptr;
    void operator()(pa_io_event* e) const { api->io_free(e); }
};
using IoEvent = std::unique_ptr<pa_io_event, IoEventFree>;

}  // namespace tovak::tap
