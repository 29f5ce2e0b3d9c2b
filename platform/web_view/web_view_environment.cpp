#include "platform/web_view/web_view_environment.h"

#include <cstdlib>

void platform_prepare_web_view_environment()
{
    static bool prepared = false; // main thread only
    if (prepared)
        return;
    prepared = true;
    // What the web view needs of the machine, all in one place:
    // - Rendering without a GPU. The engine hands its rendered pages to the window in DMA-BUF buffers of a GPU
    //   by default; a machine without one (a container, Xvfb, a remote desktop) may then show nothing. The
    //   shared-memory path works everywhere; a value the user set is kept. Each view's settings also keep
    //   hardware acceleration off (the host's start()), so no page asks for the GPU either.
    // - No sandbox of the web processes. This version of the engine runs them in a bubblewrap sandbox only
    //   when the program enables it, which the host never does: nothing needs user namespaces, and the
    //   browser also runs as root in a container. Nothing else of the engine or the system is turned off.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}
