/* The floor of a round trip on this machine: a server that does nothing but
 * answer every frame with a fixed acknowledgement, one connection, no
 * parsing. Listens on 127.0.0.1, port 0, prints "port N", serves one
 * connection and ends. Usage: echo_server */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  static const char ack[] =
      "\x0bMSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A1|P|2.5\rMSA|AA|MSG00000001\r\x1c\r";
  struct sockaddr_in sa = {0};
  socklen_t len = sizeof sa;
  int one = 1;
  char buf[65536];
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(l, 1) != 0 ||
      getsockname(l, (struct sockaddr *)&sa, &len) != 0) {
    perror("listen");
    return 1;
  }
  printf("port %d\n", ntohs(sa.sin_port));
  fflush(stdout);
  int fd = accept(l, NULL, NULL);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return 0;
    if (r >= 2 && buf[r - 2] == 0x1c && buf[r - 1] == 0x0d &&
        write(fd, ack, sizeof ack - 1) != (ssize_t)(sizeof ack - 1)) {
      return 1;
    }
  }
}
