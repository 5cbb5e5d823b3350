/*
 * Reads and replaces whole files and answers questions about paths, reporting failure by return
 * value. Writes go to a temporary file beside the target that is renamed over it, so a reader sees
 * the old content or the new, never a part. write_file_in_place first resolves links and picks the
 * mode, then uses the same path.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace quillory {

std::optional<std::string> read_file(const fs::path& p, size_t max_bytes) {
  // A folder opens like a file on Linux and then reads as empty; it is not a file.
  if (is_dir(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  // A longer file is cut at max_bytes, not refused. With a limit of 100000 the reads ask for 65536
  // and then 34464 bytes.
  while (out.size() < max_bytes && in) {
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    in.read(buf, static_cast<std::streamsize>(want));
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets only the eof and fail bits; bad means a real read error.
  if (in.bad()) return std::nullopt;
  return out;
}

// With replace false, an existing name fails with errno EEXIST. The temporary file lies in the
// target's own folder because rename cannot cross file systems.
bool write_file_atomic(const fs::path& p, const std::string& data, int mode, bool replace) {
  std::error_code ec;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  if (!replace) {
    // The name is claimed first, so the rename below only ever replaces our own empty file.
    int claim = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (claim < 0) return false;
    ::close(claim);
    if (write_file_atomic(p, data, mode, true)) return true;
    // Removing the claimed file may change errno, and the caller should see why the write failed.
    int err = errno;
    fs::remove(p, ec);
    errno = err;
    return false;
  }
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  // A fresh name each try; never follow or reuse an entry someone else put there.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / ("." + p.filename().string() + ".tmp" + std::to_string(rd()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name already taken is worth another try; other errors would come back each time.
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const char* q = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, q, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    q += n;
    left -= static_cast<size_t>(n);
  }
  // open lowers the mode by the umask: 0666 under umask 022 becomes 0644. This sets the mode as
  // asked.
  if (ok && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) ok = false;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), p.c_str()) != 0) ok = false;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here does not change the result.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool write_file_in_place(const fs::path& p, const std::string& data, int new_mode, int keep_bits) {
  // Renaming over a symbolic link would replace the link, so the file it points to is written
  // instead.
  fs::path target = real_path(p).value_or(p);
  struct stat st{};
  // An existing file keeps the permission bits that keep_bits lets through: 0755 with 0666 gives
  // 0644.
  int mode = ::stat(target.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) & keep_bits : new_mode;
  return write_file_atomic(target, data, mode);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

std::string expand_user(const std::string& p, const std::string& home) {
  if (p.empty() || p[0] != '~') return p;
  size_t slash = p.find('/');
  // For "~user/docs" the slash is at 5, so the name is the 4 characters after the tilde and rest
  // is "/docs". An unknown user leaves the path as it was.
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : p.substr(slash);
  if (user.empty()) return home + rest;
  // The reentrant lookup: requests resolve paths on threads of their own.
  struct passwd entry{};
  struct passwd* pw = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &pw) != 0 || !pw || !pw->pw_dir) return p;
  return std::string(pw->pw_dir) + rest;
}

// Compares text only, so links and ".." have to be resolved by the caller beforehand.
bool path_strictly_inside(const fs::path& child, const fs::path& root) {
  std::string c = child.string(), r = root.string();
  if (r.empty()) return false;  // no root allows nothing
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") return c.size() > 1 && c[0] == '/';
  // The slash after the root is required: for root "/srv/a", "/srv/a/x" passes, "/srv/ab" does
  // not, and neither does the root itself.
  return c.size() > r.size() + 1 && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

// A variable set to an empty value counts as set and gives "", not def.
std::string env_or(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}

// A folder that cannot be read gives an empty list; an error midway keeps the names found so far.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<double> file_mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace quillory
