/* A one-time code for a test host's logins (host option --otp): after the
 * password, PAM asks "Verification code: " (or the prompt= argument) and
 * compares the answer with the first line of /etc/bench-otp/code, which a
 * test writes from outside. A code serves one login: it is removed once it
 * was accepted, so the next login needs the next code. Every question and
 * its outcome is appended to /var/log/bench-otp.log (the answer itself
 * never). */
#include <fcntl.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CODE_FILE "/etc/bench-otp/code"
#define LOG_FILE "/var/log/bench-otp.log"

static void note(const char *user, const char *what) {
  FILE *f = fopen(LOG_FILE, "a");
  if (!f) return;
  fprintf(f, "%s %s\n", what, user ? user : "?");
  fclose(f);
}

static int expected(char *out, size_t n) {
  FILE *f = fopen(CODE_FILE, "r");
  if (!f) return 0;
  int ok = fgets(out, (int)n, f) != NULL;
  fclose(f);
  if (!ok) return 0;
  out[strcspn(out, "\r\n")] = 0;
  return out[0] != 0;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags;
  const char *prompt = "Verification code: ";
  for (int i = 0; i < argc; i++)
    if (strncmp(argv[i], "prompt=", 7) == 0) prompt = argv[i] + 7;
  const char *user = NULL;
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS) return PAM_AUTH_ERR;
  const struct pam_conv *conv = NULL;
  if (pam_get_item(pamh, PAM_CONV, (const void **)&conv) != PAM_SUCCESS || !conv || !conv->conv)
    return PAM_AUTH_ERR;
  struct pam_message msg = {PAM_PROMPT_ECHO_OFF, prompt};
  const struct pam_message *msgs[1] = {&msg};
  struct pam_response *resp = NULL;
  note(user, "asked");
  if (conv->conv(1, msgs, &resp, conv->appdata_ptr) != PAM_SUCCESS || !resp) return PAM_AUTH_ERR;
  char want[128];
  int ok = resp[0].resp && expected(want, sizeof want) && strcmp(resp[0].resp, want) == 0;
  if (resp[0].resp) {
    memset(resp[0].resp, 0, strlen(resp[0].resp));
    free(resp[0].resp);
  }
  free(resp);
  if (!ok) {
    note(user, "refused");
    return PAM_AUTH_ERR;
  }
  unlink(CODE_FILE);
  note(user, "accepted");
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
