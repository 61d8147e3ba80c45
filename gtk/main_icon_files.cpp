// pelora-icon-files OUT SIZE...: writes the program's icon as
// OUT/hicolor/<SIZE>x<SIZE>/apps/peloraonline.png for each SIZE, for the
// installed icon theme. Run by the build; not installed.
#include "gtk/program_icon.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char **argv) {
  // At least one size must follow OUT, so the smallest valid call has three arguments.
  if (argc < 3) {
    std::fprintf(stderr, "usage: pelora-icon-files OUT SIZE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    // Text that does not begin with a number gives 0, which the range check below refuses.
    const int size = std::atoi(argv[i]);
    // Sizes are checked one by one: with "48 4", the 48 icon is already written when 4 ends the
    // run with code 2.
    if (size < 8 || size > 1024) {
      std::fprintf(stderr, "pelora-icon-files: size \"%s\" is not between 8 and 1024\n", argv[i]);
      return 2;
    }
    const std::string s = std::to_string(size);
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "hicolor" / (s + "x" + s) / "apps";
    std::error_code ec;
    // A folder that already exists is no error, so the tool can run again over the same OUT.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "pelora-icon-files: cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
      return 1;
    }
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t *cr = cairo_create(surface);
    drawProgramIcon(cr, size);
    cairo_destroy(cr);
    const std::string path = (folder / "peloraonline.png").string();
    // Also returns the error of a surface that could not be created.
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "pelora-icon-files: cannot write %s: %s\n", path.c_str(), cairo_status_to_string(status));
      return 1;
    }
  }
  return 0;
}
