#pragma once
// The private per-user folder for files other local users must not plant, read or redirect:
// $XDG_RUNTIME_DIR/pelmor-studio, else /tmp/pelmor-studio-<uid>; 0700, ours, not a link.
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

// The folder's path; nothing is created.
std::filesystem::path private_temp_dir();
// Creates the folder when missing (0700) and checks it: a folder, not a link, owned by this user.
// Fixes wider permissions on our own folder. Error: the reason as a sentence.
Result<std::filesystem::path> ensure_private_temp_dir();
// The folder after those checks, opened as a descriptor (for the *at calls on its files).
Result<UniqueFd> open_private_dir();

// At start: what writers of the folder left when they were killed mid-write (a replacement's
// temporary, a network profile holding a passphrase), once the writer named in the file's name is
// gone. Nothing is created; a folder that fails the checks is left alone.
void remove_private_dir_leftovers();
// "wlan-profile-<pid>-XXXXXX.xml": the name of a network profile written by this process.
std::string network_profile_template();

// A new folder of this process's own for a socket, with a path that stays short whatever the runtime
// folder's is (a socket's path must fit in 108 bytes, and the bus daemon refuses one of 100 or more):
// /tmp/pelmor-socket-<pid>-XXXXXX, 0700, under a name mkdtemp made new, so never a folder another
// user made. Error: the reason as a sentence.
Result<std::filesystem::path> make_socket_dir();
// Socket folders of this user's processes that were killed before they removed theirs, once the
// process named is gone (with only sockets or nothing in them).
void remove_dead_socket_dirs();

}  // namespace pelmor
