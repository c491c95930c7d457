// Where the claims on device indices live on POSIX. A claim is an exclusive
// open-file-description lock on a file in a directory that only the caller
// may enter, so no other user can take or block one; the file is named
// after the claim and the device root it guards, so that programs using two
// roots do not meet. The kernel drops the lock when its holder closes it or dies.
//
// The claim directory is `korlin-claims` in the caller's runtime directory
// ($XDG_RUNTIME_DIR, else /run/user/<uid>, which logind makes for every
// user with a session, so a session's programs and the user's services
// meet there), else `korlin-claims-<host name>` in $HOME/.cache, for users
// with no runtime directory at all. A base is used only when it is a
// directory the caller owns that nobody else may write; the claim directory
// is made 0700 and used only when it is a real directory (never a link) of
// the caller's with no access for anyone else.
#ifndef KORLIN_DEVICE_DIRECTORY_DEVICE_CLAIMS_H_
#define KORLIN_DEVICE_DIRECTORY_DEVICE_CLAIMS_H_

#include <string>

namespace korlin::device_directory {

// The claim directory, opened (O_DIRECTORY, close-on-exec) and made if need
// be; -1 when the caller has no safe one.
int OpenClaimDirectory();

// The claim file's name: `name`, '@', and the device and inode numbers of
// the device root (links to it followed, so every spelling of one root has
// one claim), as in "VEXKORLIN0@2049-131074". Empty when the root cannot be
// looked at.
std::string ClaimFileName(const char* name);

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_DEVICE_CLAIMS_H_
