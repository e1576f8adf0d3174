/* bin/java of the bench's fake JDK.
 *
 * A real executable (so a product's /proc/PID/exe ends in /java and running
 * that executable with -version still reports the fake release) that answers
 * the version options itself and otherwise starts the machine's JVM in this
 * very process through libjli, the way the JDK's own launcher does. The JDK
 * folder's lib/ and conf/ point at the machine's Java; libjli finds them
 * relative to this executable. */
#include <stdio.h>
#include <string.h>

#ifndef FAKE_VERSION
#define FAKE_VERSION "21.0.5"
#endif
#ifndef FAKE_BUILD
#define FAKE_BUILD "11"
#endif

int JLI_Launch(int argc, char **argv, int jargc, const char **jargv, int appclassc,
               const char **appclassv, const char *fullversion, const char *dotversion,
               const char *pname, const char *lname, unsigned char javaargs,
               unsigned char cpwildcard, unsigned char javaw, int ergo);

static void banner(FILE *f, int long_form) {
  if (long_form)
    fprintf(f, "openjdk " FAKE_VERSION " 2024-10-15 LTS\n");
  else
    fprintf(f, "openjdk version \"" FAKE_VERSION "\" 2024-10-15 LTS\n");
  fprintf(f, "OpenJDK Runtime Environment Temurin-" FAKE_VERSION "+" FAKE_BUILD
             " (build " FAKE_VERSION "+" FAKE_BUILD "-LTS)\n");
  fprintf(f, "OpenJDK 64-Bit Server VM Temurin-" FAKE_VERSION "+" FAKE_BUILD " (build " FAKE_VERSION
             "+" FAKE_BUILD "-LTS, mixed mode, sharing)\n");
}

int main(int argc, char **argv) {
  int i;
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-version") == 0) {
      banner(stderr, 0);
      return 0;
    }
    if (strcmp(a, "--version") == 0) {
      banner(stdout, 1);
      return 0;
    }
    if (strcmp(a, "-showversion") == 0 || strcmp(a, "--show-version") == 0) {
      banner(a[1] == '-' ? stdout : stderr, a[1] == '-');
      memmove(&argv[i], &argv[i + 1], (size_t)(argc - i) * sizeof(char *));
      argc--;
      i--;
      continue;
    }
    /* Options end at the main class or jar; what follows belongs to the program. */
    if (a[0] != '-' || strcmp(a, "-jar") == 0 || strcmp(a, "-cp") == 0 ||
        strcmp(a, "-classpath") == 0 || strcmp(a, "--class-path") == 0)
      break;
  }
  return JLI_Launch(argc, argv, 0, NULL, 0, NULL, FAKE_VERSION "+" FAKE_BUILD, "0", "java", "openjdk",
                    0, 1, 0, 0);
}
