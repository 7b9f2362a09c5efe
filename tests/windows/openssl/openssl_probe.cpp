// Asks the OpenSSL that hollenby.exe is linked with where it would look, so
// that the planted-configuration test plants at exactly those places, and
// shows that the planted files would be acted on if they were read.
//   openssl_probe paths      "config FILE", "engines DIR", "modules DIR"
//   openssl_probe load       reads the default configuration file as a
//                            program asking for it would; prints the errors
//   openssl_probe dll PATH   loads PATH (the marker DLL's own check)
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "paths") == 0) {
    char* file = CONF_get1_default_config_file();
    if (!file) return 1;
    std::printf("config %s\n", file);
    std::printf("engines %s\n", OPENSSL_info(OPENSSL_INFO_ENGINES_DIR));
    std::printf("modules %s\n", OPENSSL_info(OPENSSL_INFO_MODULES_DIR));
    OPENSSL_free(file);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "load") == 0) {
    int loaded = CONF_modules_load_file(nullptr, nullptr, 0);
    std::printf("loaded %d\n", loaded);
    ERR_print_errors_fp(stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "dll") == 0) {
    HMODULE dll = LoadLibraryA(argv[2]);
    std::printf("dll %s\n", dll ? "loaded" : "not loaded");
    return dll ? 0 : 1;
  }
  std::fprintf(stderr, "usage: openssl_probe paths | load | dll PATH\n");
  return 2;
}
