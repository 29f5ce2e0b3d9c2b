#include "core/installer/ins_session.h"

ins_session ins_capture_session()
{
    ins_session session;
    session.install_folder = ins_install_folder;
    session.target_os = ins_target_os;
    session.current_disk = ins_current_disk;
    session.server_index = ins_server_index;
    session.scope = ins_scope;
    session.selected_regions = ins_selected_regions();
    return session;
}
