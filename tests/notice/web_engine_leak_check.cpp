// The web engine loads and unloads graphics drivers of its own inside these
// test programs, so a sanitizer build cannot even name the leaks found in
// them at exit. Address and undefined-behaviour checks stay on; leak checking
// is off for these programs only. Without a sanitizer nothing reads this.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "detect_leaks=0";
}
