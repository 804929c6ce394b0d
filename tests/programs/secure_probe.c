/* Prints the credentials it runs with, as a set-id or capability-bearing
   program sees them, and what its dynamic linker made of an environment
   that tries to steer it:
     uid R E             real and effective user
     AT_SECURE N         the kernel's verdict
     CapEff HEX          its effective capabilities
     preload NAME        the library named probe_preload, if one was loaded */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

int main(void) {
  printf("uid %d %d\n", (int)getuid(), (int)geteuid());
  printf("AT_SECURE %lu\n", getauxval(AT_SECURE));
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "CapEff:", 7) == 0) fputs(line, stdout);
  }
  if (status != NULL) fclose(status);
  void* preloaded = dlsym(RTLD_DEFAULT, "probe_preload");
  printf("preload %s\n", preloaded != NULL ? "loaded" : "none");
  return 0;
}
