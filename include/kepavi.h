/* The AVI layer of the media utility library (libkeputil).
 *
 * The library reads and writes AVI files with its own RIFF code; its stream operations are
 * internal to the library. KEPAVIInit prepares the layer: the graphics reader, the sound
 * reader and the output writer call it before their first AVI use. */
#ifndef KEPAVI_H
#define KEPAVI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the AVI layer on its first call in the process; later calls do nothing.
 * Thread-safe. */
void KEPAVIInit(void);

#ifdef __cplusplus
}
#endif

#endif
