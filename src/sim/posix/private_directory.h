// SPDX-License-Identifier: MIT
// Directories korlin-sim serves in (the device root, adapter directories,
// the .bus rendezvous), held by descriptor so that every name in them is
// reached without resolving a path again: nothing is followed through a
// symbolic link, nothing is served in a directory another user could
// change, and nothing is removed that this process did not make.
//
// A directory is private when it is a real directory owned by this user,
// and neither its group nor others can write it unless it is sticky (as
// /tmp is: there nobody can rename or remove what another user made).
#ifndef KORLIN_SIM_POSIX_PRIVATE_DIRECTORY_H_
#define KORLIN_SIM_POSIX_PRIVATE_DIRECTORY_H_

#include <sys/types.h>

#include <memory>
#include <string>

namespace korlin::sim {

class PrivateDirectory {
 public:
  // The device root: made (0700) when missing, in a directory that exists.
  // Refused when it is not private, or when a directory on the way to it
  // is owned by a user other than this one or root, or writable by others
  // without being sticky (they could rename the root away). nullptr, with
  // *error, when refused or failed.
  static std::unique_ptr<PrivateDirectory> OpenRoot(const std::string& path, std::string* error);

  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  // The subdirectory `name` (one component, not "." or ".."): made 0700,
  // or an existing one taken when it is private. *made tells which.
  std::unique_ptr<PrivateDirectory> Subdirectory(const std::string& name, bool* made,
                                                 std::string* error) const;
  // Removes the empty subdirectory `name` when it is still `directory`.
  void RemoveSubdirectory(const std::string& name, const PrivateDirectory& directory) const;

  // Binds the socket `fd` to `name` in this directory, mode 0600. An entry
  // of that name must not exist.
  bool Bind(int fd, const std::string& name, std::string* error) const;
  // Gives the entry `from` the name `to`, which must not exist.
  bool Rename(const std::string& from, const std::string& to, std::string* error) const;
  // The address through which `name` in this directory is reached (for
  // connect and sendto): through the descriptor, not the path.
  std::string AddressOf(const std::string& name) const;
  // True when `name` is a socket owned by this user.
  bool HoldsOwnSocket(const std::string& name) const;
  // Removes `name` when it is a socket owned by this user.
  void RemoveOwnSocket(const std::string& name) const;

  // Removes everything in this directory, following no link: for a root
  // this process made for itself.
  void RemoveContents() const;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  PrivateDirectory(int fd, std::string path, dev_t device, ino_t inode);

  const int fd_;
  const std::string path_;
  const dev_t device_;
  const ino_t inode_;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_PRIVATE_DIRECTORY_H_
