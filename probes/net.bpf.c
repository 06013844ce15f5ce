/* Network probes. Their decisions come with the network monitors; until
 * then they are present in the object and allow everything. */
#include "common.bpf.h"

SEC("fentry/tcp_v4_connect")
int BPF_PROG(tcp_v4_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	return 0;
}

SEC("fentry/ip4_datagram_connect")
int BPF_PROG(ip4_datagram_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	return 0;
}

SEC("lsm/socket_connect")
int BPF_PROG(restrict_db, struct socket *sock, struct sockaddr *address, int addrlen)
{
	return 0;
}
