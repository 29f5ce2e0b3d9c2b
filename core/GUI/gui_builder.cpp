#include "core/GUI/gui_builder.h"
