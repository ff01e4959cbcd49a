/* The demo client's game: a small Windows program that shows where the launcher started it and
   from which folder, so that JOUER in the demo visibly starts something (under wine on Linux).
   scripts/demo builds it with mingw into the published client as Wow.exe. */
#include <stdio.h>
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)command_line;
  (void)show;
  wchar_t folder[MAX_PATH] = L"?";
  wchar_t program[MAX_PATH] = L"?";
  wchar_t text[4 * MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  GetModuleFileNameW(NULL, program, MAX_PATH);
  _snwprintf(text, sizeof text / sizeof text[0],
             L"Le launcher a démarré le jeu de démonstration.\n\n"
             L"Dossier de lancement : %ls\nProgramme : %ls\n\n"
             L"OK termine le jeu.",
             folder, program);
  text[sizeof text / sizeof text[0] - 1] = L'\0';
  MessageBoxW(NULL, text, L"Vortelund : jeu de démonstration", MB_OK | MB_ICONINFORMATION);
  return 0;
}
