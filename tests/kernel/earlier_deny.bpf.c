// SPDX-License-Identifier: GPL-2.0
// Another program on the socket_connect hook that refuses connects to one
// port with EACCES: the earlier result the database guard must pass on.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>

#define EACCES 13

char LICENSE[] SEC("license") = "GPL";

// The port as it lies in the address (network order); 0 refuses nothing.
volatile __u16 refused_port;

SEC("lsm/socket_connect")
int BPF_PROG(refuse_port, struct socket *sock, struct sockaddr *address, int addrlen, int ret)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)address;
	__u16 family = BPF_CORE_READ(address, sa_family);

	if (ret)
		return ret;
	if (refused_port && (family == 2 || family == 10) && BPF_CORE_READ(sin, sin_port) == refused_port)
		return -EACCES;
	return 0;
}
