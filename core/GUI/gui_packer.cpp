#include "core/GUI/gui_packer.h"
