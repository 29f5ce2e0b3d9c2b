#include "core/GUI/gui_commander.h"
