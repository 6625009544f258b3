/* Sends one ~1 KB ADT A08 after the other over one MLLP connection, waiting
 * for each acknowledgement, and prints the acknowledgements per second.
 * Usage: roundtrip_client HOST PORT COUNT */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Fills a fixed HL7 message template with a running number, wraps it in the MLLP frame bytes and
   exchanges it with a server in strict lockstep, so the result reflects round-trip time rather
   than pipelined throughput. The clock starts once the connection is up and stops after the last
   acknowledgement. The template doubles as a printf format with one conversion, so a literal
   percent sign added to it must be doubled. */
static const char *kADT =
    "MSH|^~\\&|HIS|KLINIKUM^1.2.276.0.76.3.1.1^ISO|TRELVO|PRAXIS|20240305101500+0100||ADT^A08^ADT_A01|"
    "MSG%08d|P|2.5|||AL|NE|DE\r"
    "EVN|A08|20240305101500+0100|||USER01^Schmidt^Eva\r"
    "PID|1||4711^^^KLINIKUM^PI~A123456789^^^AOK^NI~X9876^^^TRELVO^PI||Mueller^Juergen^Karl^^Dr.^^L||"
    "19650412|M|||Hauptstrasse 5^^Koeln^^50667^DE^H~Nebenweg 2a^^Bonn^^53111^DE^M||"
    "0221 123456^PRN^PH~^NET^Internet^j.mueller@example.org~0170 9876543^PRN^CP||de|M|RK|||||||Koeln\r"
    "PD1|||Hausarztpraxis Dr. Weber^^12345\r"
    "NK1|1|Mueller^Anna|SPO^Ehefrau|Hauptstrasse 5^^Koeln^^50667^DE|0221 123457\r"
    "PV1|1|I|STA1^101^2^KLINIKUM^^^^^Station 1||||1234^Arzt^Anna^^^Dr.|5678^Weber^Thomas|||"
    "||||||||V0001234^^^KLINIKUM^VN|||||||||||||||||||||||||20240301080000+0100|20240310120000+0100\r"
    "PV2|||^Kontrolle nach Operation||||||20240310\r"
    "IN1|1|AOK01^AOK Rheinland|104212505|AOK Rheinland Hamburg|Postfach 1^^Duesseldorf^^40001|||"
    "||||||||Mueller^Juergen|SEL|19650412\r"
    "OBX|1|ST|8302-2^Koerpergroesse^LN||182|cm|||||F\r"
    "OBX|2|ST|3141-9^Koerpergewicht^LN||84|kg|||||F\r";

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT COUNT\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[3]);
  struct addrinfo hints = {0}, *ai;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(argv[1], argv[2], &hints, &ai) != 0) return 1;
  int fd = socket(ai->ai_family, SOCK_STREAM, 0);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    perror("connect");
    return 1;
  }
  int one = 1;
  /* Turns off Nagle's algorithm, so that a small last part of a frame is not held back until the
     peer acknowledges earlier data, which would distort the timing. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char msg[4096], frame[4200], buf[65536];
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < count; ++i) {
    int n = snprintf(msg, sizeof msg, kADT, i);
    frame[0] = 0x0b;
    /* n excludes the terminating NUL, so the trailer follows the last carriage return directly. */
    memcpy(frame + 1, msg, (size_t)n);
    frame[n + 1] = 0x1c;
    frame[n + 2] = 0x0d;
    if (write(fd, frame, (size_t)n + 3) != n + 3) {
      perror("write");
      return 1;
    }
    /* Read until the end of one frame. */
    for (;;) {
      ssize_t r = read(fd, buf, sizeof buf);
      /* Zero means the peer closed; i counts finished exchanges, since the current one is still
         open. */
      if (r <= 0) {
        fprintf(stderr, "connection ended after %d acknowledgements\n", i);
        return 1;
      }
      if (r >= 2 && buf[r - 2] == 0x1c && buf[r - 1] == 0x0d) break;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  /* The nanosecond difference may be negative and the sum still holds: from 1.9 s to 3.1 s gives 2
     - 0.8 = 1.2. */
  double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("%.0f\n", count / s);
  close(fd);
  return 0;
}
