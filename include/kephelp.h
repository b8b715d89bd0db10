/* Command-line and text helpers of the Vell toolkit's libraries.
 *
 * A command line is one zero-terminated string: file names followed by switches, each a
 * slash, a letter (matched case-insensitively) and an optional value. The switch
 * functions each find the first matching switch, return its value and remove it from the
 * string in place, so that what is left at the end is the list of file names.
 *
 * A blank is any byte that, read as a signed char, is at most 32 (space, tabs, control
 * characters and bytes 128..255); every other byte is a word character.
 *
 * Output buffers are the caller's. Paths and tokens use 256-byte buffers: copies into them
 * stop at 255 characters. On Linux paths use '/' and have no drive letters. */
#ifndef KEPHELP_H
#define KEPHELP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the file-name and token buffers the helpers fill. */
#define KEPHELP_NAME_SIZE 256

/* ---- switches ---- */

/* /X followed by the end, a blank or one of !"#$%&'()*+,-./ : removes "/X", returns 1;
 * 0 when absent. */
int32_t GetSwitch(char* str, char letter);
/* /X followed by a digit or by '-' and a digit: returns the signed decimal value and
 * removes the switch, sign and digits; the default when absent (a bare /X stays). */
int32_t GetSwitchNum(char* str, char letter, int32_t default_value);
/* As GetSwitchNum, but parses a fraction with atofr (29.97, 30000;1001). Stores the
 * defaults when absent. Returns 1 when the switch was found, else 0. */
int32_t GetSwitchFractional(char* str, char letter, int32_t* numerator, int32_t* denominator,
                            int32_t default_numerator, int32_t default_denominator);
/* /X followed by a word character: copies the argument to dst (a "quoted text" without
 * its quotes, else the word up to a blank or '/'), removes switch and argument, returns 1.
 * When absent copies default_value (null = empty) and returns 0. dst holds 256 bytes. */
int32_t GetSwitchStr(char* str, char letter, char* dst, const char* default_value);
/* For each /-X from left to right: removes every earlier /X with its argument, then the
 * /-X itself. A "/-" at the very end is cut off. */
void RemoveMinusSwitches(char* str);

/* ---- tokens and trimming ---- */

/* Takes the first token off str: a run of word characters, the blanks after it and one
 * ',' after those, trimmed; str keeps the rest without leading blanks. dst holds 256 bytes. */
void GetAndRemoveFirst(char* dst, char* str);
/* As GetAndRemoveFirst, but a token starting with '"' is the text up to the next '"'
 * (quotes dropped). Without a closing quote the token is the whole rest. */
void GetAndRemoveFirstQuoted(char* dst, char* str);
/* Trims; then removes a pair of enclosing double quotes. */
void RemoveQuotes(char* str);
/* Remove leading and trailing blanks (TrimAscii is the same), or leading blanks only. */
void Trim(char* str);
void TrimAscii(char* str);
void TrimL(char* str);
/* Trims and appends the path separator '/' unless the path is empty or already ends
 * with '/' (Linux has no drive suffix ':' to respect). */
void AddBackslash(char* path);

/* ---- numbers and text ---- */

/* Parses an optional '-', digits, an optional '.' and fraction digits, and optionally
 * ";" and a divisor of the same form; reduces the fraction. Non-numeric text gives 0/1.
 * Returns the position after the parsed text. */
const char* atofr(const char* text, int32_t* numerator, int32_t* denominator);
/* Divides both by their greatest common divisor; nothing when either is 0. */
void GCDNums(int32_t* numerator, int32_t* denominator);
/* Writes value in decimal as a signed 32-bit number; returns the terminating zero. */
char* U32toa(char* dst, uint32_t value);
/* The leading decimal integer, as the C library's atoi (wrapping instead of overflowing). */
uint32_t atoU32(const char* text);
/* First occurrence of ch in text, or null. */
char* findchar(const char* text, char ch);
/* Decimal with ',' between groups of three digits ("1,200,000"); returns dst. */
char* CommaNum(char* dst, uint64_t value);
/* "1 millisecond", "5 seconds", "1 minute 0 seconds", "2 hours 3 minutes"; returns dst
 * (32 bytes are enough). */
char* GetElapsedTime(char* dst, uint32_t milliseconds);
/* Frame rate to frame time in 10-microsecond units: 0 -> 0; below -1500 -> its negation;
 * other negatives (milliseconds) -> negation x 100; positives (frames per second) ->
 * 100000 / value; a non-zero result below 5 becomes 5. */
int32_t MakeFrameRate(int32_t value);

/* ---- file names (POSIX paths) ---- */

/* The last '.' of the final path component, or null when a '/' or the start comes first. */
char* HasExtension(const char* name);
/* Replaces a relative name by the absolute path (current directory prepended, "." and
 * ".." resolved lexically, nothing needs to exist). Left unchanged when empty or when the
 * result would not fit 256 bytes. */
void ExpandFileName(char* name);
/* 1 when path (trimmed; empty means the current directory) names a directory that can
 * be entered; with stay non-zero it also becomes the current directory. */
int32_t IsDirectory(const char* path, int32_t stay);
/* Replaces path by the concatenation of the selected pieces of its absolute path: drive
 * (always empty on Linux), directory (through the last '/'), name, extension (from the
 * '.'). A path that names a directory gives that directory with a trailing '/' and never
 * a name or extension. */
void GetFilePieces(char* path, uint8_t drive, uint8_t directory, uint8_t name, uint8_t extension);
/* Replaces path by its absolute path and returns its first character upper-cased: '/'
 * on Linux, where paths have no drive letter. */
char GetDrive(char* path);
/* dst = directory (a '/' added when needed) + an 8.3 name: twelve letters 'A' + each
 * 4-bit group of number, lowest first, the prefix (at most 8 characters) written over the
 * start and '.' as the ninth character. Returns dst. */
char* GetTempName(char* dst, const char* directory, const char* prefix, uint32_t number);
/* Copy-data report to another program's window. There is no window system message of
 * this kind on Linux: nothing is sent and the reply is 0. */
intptr_t CopyData(void* window, void* sender, uint32_t number, uint32_t size, const void* data);

#ifdef __cplusplus
}
#endif

#endif
