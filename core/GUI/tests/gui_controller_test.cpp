#include "core/GUI/tests/gui_test_host.h"
