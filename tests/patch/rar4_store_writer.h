#pragma once
// Writes RAR 4 archives whose items are stored (not compressed), for tests
// and benchmarks that need archives of a given shape: folders, many files,
// hostile names, links, the encrypted flag.
#include <cstdio>
#include <string>

class Rar4StoreWriter {
public:
  enum class Host { Windows, Unix };
  explicit Rar4StoreWriter(const std::string &path);
  ~Rar4StoreWriter();
  bool ok() const { return file_ != nullptr && ok_; }

  // NAME as stored: with the Windows host use '\' between folders.
  void addFile(const std::string &name, const std::string &data, Host host = Host::Windows, bool encrypted = false);
  void addFolder(const std::string &name, Host host = Host::Windows);
  // A symbolic link (Unix host) to TARGET.
  void addSymlink(const std::string &name, const std::string &target);
  // Writes the end block and closes the file; false when a write failed.
  bool finish();
  // Stops without an end block (a damaged archive).
  void abandon();

private:
  void addItem(const std::string &name, const std::string &data, unsigned flags, Host host, unsigned attributes);
  std::FILE *file_;
  bool ok_ = true;
};
