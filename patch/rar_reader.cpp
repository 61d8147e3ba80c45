#include "patch/rar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>

namespace {

// The one place a name is taken from libarchive (platform/archive_file.h):
// the item's own name here, the name of the item a hard link copies in next().
std::string itemName(archive_entry *entry) {
  std::string name = platform::archiveEntryName(entry).value_or(std::string());
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  return name;
}

RarEntryType typeOf(archive_entry *entry) {
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) return RarEntryType::Folder;
  if (archive_entry_hardlink(entry)) return RarEntryType::HardLink;
  if (type == AE_IFLNK) return RarEntryType::Link;
  if (type == AE_IFREG) return RarEntryType::File;
  return RarEntryType::Other;
}

} // namespace

std::string windowsItemName(std::string name) {
  for (char &c : name)
    if (c == '/') c = '\\';
  return name;
}

RarReader::RarReader(const platform::File &file, const std::string &password, std::size_t blockSize) {
  a_ = archive_read_new();
  if (!a_) {
    opened_ = Opened::NoMemory;
    return;
  }
  archive_read_support_format_rar(a_);
  archive_read_support_format_rar5(a_);
  if (!password.empty()) archive_read_add_passphrase(a_, password.c_str());
  if (platform::archiveReadOpenFile(a_, file, blockSize) == ARCHIVE_OK)
    opened_ = Opened::Ok;
  else
    opened_ = archive_errno(a_) == ENOMEM ? Opened::NoMemory : Opened::NotRar;
}

RarReader::~RarReader() {
  if (a_) archive_read_free(a_);
}

RarReader::Next RarReader::next(RarEntry &out) {
  if (opened_ != Opened::Ok) return Next::Damaged;
  archive_entry *entry = nullptr;
  const int r = archive_read_next_header(a_, &entry);
  if (r == ARCHIVE_EOF) return Next::End;
  if (r < ARCHIVE_WARN) return Next::Damaged;
  out = RarEntry();
  out.index = index_++;
  out.name = itemName(entry);
  if (out.name.empty()) return Next::Damaged;
  out.type = typeOf(entry);
  if (out.type == RarEntryType::HardLink)
    out.linkSource = platform::archiveEntryLinkSource(entry).value_or(std::string());
  out.encrypted = archive_entry_is_data_encrypted(entry) != 0;
  if (archive_entry_size_is_set(entry)) out.size = archive_entry_size(entry);
  out.permissions = archive_entry_perm(entry);
  out.hasModified = archive_entry_mtime_is_set(entry) != 0;
  if (out.hasModified) {
    out.modifiedSeconds = archive_entry_mtime(entry);
    out.modifiedNanoseconds = archive_entry_mtime_nsec(entry);
  }
  return Next::Item;
}

RarReader::Block RarReader::readBlock(const void *&data, std::size_t &size, std::int64_t &offset) {
  la_int64_t at = 0;
  const int r = archive_read_data_block(a_, &data, &size, &at);
  offset = at;
  if (r == ARCHIVE_EOF) return Block::End;
  if (r < ARCHIVE_WARN) return Block::Damaged;
  return Block::Data;
}

bool RarReader::skipData() { return archive_read_data_skip(a_) == ARCHIVE_OK; }

std::string RarReader::errorText() const {
  const char *text = a_ ? archive_error_string(a_) : nullptr;
  return text ? text : "";
}
