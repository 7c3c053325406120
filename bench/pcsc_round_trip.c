/* A PC/SC client that times APDU round trips through pcscd: it connects to the
 * first reader whose name contains READER, sends the SETUP APDUs once each
 * (selections), then APDU once unmeasured and COUNT times measured, one
 * SCardTransmit at a time, and prints the median and the smallest round trip
 * in microseconds:
 *
 *   pcsc_round_trip READER COUNT APDU [SETUP...]     (APDUs in hex)
 *   -> "median_us 123.4 min_us 100.2"
 *
 * Exit status 0, or 1 with a message when a call or an APDU failed (a status
 * word other than 90 00). */
#include <winscard.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int parse_hex(const char* text, unsigned char* out, size_t room, size_t* n) {
    size_t len = strlen(text);
    if (len % 2 || len / 2 > room) return 0;
    for (size_t i = 0; i < len / 2; ++i) {
        unsigned v;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return 0;
        out[i] = (unsigned char)v;
    }
    *n = len / 2;
    return 1;
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* One APDU; 1 when it went through and ended with 90 00 (or 61 xx for a
 * selection over T=0, whose answer the client does not fetch). */
static int transmit(SCARDHANDLE card, DWORD protocol, const char* hex, int setup) {
    unsigned char apdu[300], answer[600];
    size_t n;
    if (!parse_hex(hex, apdu, sizeof apdu, &n)) {
        fprintf(stderr, "pcsc_round_trip: bad APDU %s\n", hex);
        return 0;
    }
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    DWORD got = sizeof answer;
    LONG r = SCardTransmit(card, pci, apdu, (DWORD)n, NULL, answer, &got);
    if (r != SCARD_S_SUCCESS || got < 2) {
        fprintf(stderr, "pcsc_round_trip: SCardTransmit of %s: %s\n", hex, pcsc_stringify_error(r));
        return 0;
    }
    if (answer[got - 2] == 0x90 && answer[got - 1] == 0x00) return 1;
    if (setup && answer[got - 2] == 0x61) return 1;
    fprintf(stderr, "pcsc_round_trip: %s answered %02X %02X\n", hex, answer[got - 2], answer[got - 1]);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: pcsc_round_trip READER COUNT APDU [SETUP...]\n");
        return 1;
    }
    const char* want = argv[1];
    long count = strtol(argv[2], NULL, 10);
    if (count < 1 || count > 1000000) {
        fprintf(stderr, "pcsc_round_trip: COUNT out of range\n");
        return 1;
    }
    SCARDCONTEXT ctx;
    LONG r = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx);
    if (r != SCARD_S_SUCCESS) {
        fprintf(stderr, "pcsc_round_trip: SCardEstablishContext: %s\n", pcsc_stringify_error(r));
        return 1;
    }
    char readers[4096];
    DWORD size = sizeof readers;
    r = SCardListReaders(ctx, NULL, readers, &size);
    const char* name = NULL;
    for (const char* p = readers; r == SCARD_S_SUCCESS && *p; p += strlen(p) + 1)
        if (strstr(p, want)) {
            name = p;
            break;
        }
    if (!name) {
        fprintf(stderr, "pcsc_round_trip: no reader named like %s\n", want);
        SCardReleaseContext(ctx);
        return 1;
    }
    SCARDHANDLE card;
    DWORD protocol = 0;
    r = SCardConnect(ctx, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (r != SCARD_S_SUCCESS) {
        fprintf(stderr, "pcsc_round_trip: SCardConnect to %s: %s\n", name, pcsc_stringify_error(r));
        SCardReleaseContext(ctx);
        return 1;
    }
    int ok = 1;
    for (int i = 4; ok && i < argc; ++i) ok = transmit(card, protocol, argv[i], 1);
    ok = ok && transmit(card, protocol, argv[3], 0);
    double* times = calloc((size_t)count, sizeof *times);
    if (!times) ok = 0;
    for (long i = 0; ok && i < count; ++i) {
        double start = now_us();
        ok = transmit(card, protocol, argv[3], 0);
        times[i] = now_us() - start;
    }
    if (ok) {
        qsort(times, (size_t)count, sizeof *times, compare);
        printf("median_us %.1f min_us %.1f\n", times[count / 2], times[0]);
    }
    free(times);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return ok ? 0 : 1;
}
