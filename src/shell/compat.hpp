// Every workaround for a version or a driver of WebKitGTK lives here, each with its reason and
// when it can go.
#pragma once

#include <cstdlib>

#include <webkit2/webkit2.h>

namespace pellora::shell::compat {

// WebKitGTK's DMA-BUF renderer (the default since 2.42) draws nothing, leaving a blank window, on
// NVIDIA's proprietary driver and on some Wayland compositors. Turning it off costs little, so
// it is off unless the user has set the variable (to any value) to choose for themselves. Must
// run before WebKit starts. Can go once the renderer works on those drivers.
inline void apply_renderer_environment() {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

// Hardware acceleration makes the web process tree grow from about 190 MiB to about 270 MiB
// after the first paint and buys nothing for a page of forms and lists. Can go when the
// accelerated compositor's memory cost drops.
inline constexpr WebKitHardwareAccelerationPolicy k_hardware_acceleration_policy =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

} // namespace pellora::shell::compat
