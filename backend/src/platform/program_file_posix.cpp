#include <sys/stat.h>

#include "platform/program_file.h"

namespace zentrova::platform {

bool IsOwnerProtectedProgram(const std::filesystem::path& path) {
  // stat follows links, so a link is judged by the file it finally leads to;
  // the mode of a link itself means nothing here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zentrova::platform
