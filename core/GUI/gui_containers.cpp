#include "core/GUI/gui_containers.h"
