#pragma once
// Folder listings with a kind for every entry, and the two whole-tree walks: copy and delete.
//
// A listing gives two parallel vectors, names (without their folder) and kinds, sorted by name ignoring ASCII
// case. An entry's kind starts as folder or file (a link to a folder lists as a folder) and becomes an
// extension kind when its name ends with one of the extensions below, folders included. The walks never follow
// a symbolic link inside the tree: a link is copied as a link and deleted as a link, so nothing outside the
// tree is read or removed. The folder given to a walk is taken as the caller names it, link or not.
//
// Stateless; any thread. Two walks over one tree at once are the callers' business.

#include "core/types/err_code.h"

#include <cstdint>
#include <string>
#include <vector>

enum file_kind_t : int32_t {
    file_kind_file = 0,
    file_kind_folder = 1,
    file_kind_acf = 3,
    file_kind_afl = 4,
    file_kind_wpn = 5,
    file_kind_obj = 6,
    file_kind_wav = 7,
    file_kind_csl = 8,
    file_kind_sit = 9,
    file_kind_rep = 10,
    file_kind_txt = 11,
    file_kind_fms = 12,
    file_kind_fdr = 13,
    file_kind_image = 14,
    file_kind_inst = 17,
    file_kind_pss = 18,
    file_kind_ixn = 21,
    file_kind_joy = 22,
    file_kind_keys = 23,
    file_kind_prf = 24,
    file_kind_flp = 25,
    file_kind_fml = 26,
    file_kind_json = 27,
};

// Listing filters besides the kinds above.
inline constexpr int32_t list_visible = 0; // everything but names beginning with '.'; kinds stay folder or file
inline constexpr int32_t list_all = 2; // everything; kinds stay folder or file

// Lists folder (a program path ending with '/') under filter. Returns the count; a folder that cannot be read
// lists as empty. A path longer than 3 characters without its final separator is a programming error: fatal
// alert, empty listing.
int32_t FILE_get_directory(
    const std::string& folder, int32_t filter, std::vector<std::string>& names, std::vector<int32_t>& kinds);

// The listing's decision for one entry: 0 leave it out, 1 keep it, 2 abandon the listing (it ends empty).
// kind comes in as folder or file and may leave as an extension kind.
int32_t FILE_classify_path(const std::string& folder, const std::string& name, int32_t filter, int32_t& kind);

// Copies a file, or a folder with everything below it, merging into an existing target and replacing files of
// the same name. Stops at the first failure; what was copied stays. A target inside the source is refused
// (EINVAL): the copy would feed on itself.
err_code_t FILE_copy_dir_recursive(const std::string& source, const std::string& target);

// Deletes everything inside folder; the folder stays. Stops at the first failure (a read-only file gives
// access denied); what was deleted stays deleted.
err_code_t FILE_delete_dir_contents(const std::string& folder);

// Deletes the folder with everything inside it.
err_code_t FILE_delete_dir_recursive(const std::string& folder);
