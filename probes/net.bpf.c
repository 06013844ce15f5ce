/* Network probes: IPv4 TCP and UDP connects are only recorded; connects to
 * the local database server (its unix socket under /var/lib/mysql, or port
 * 3306 anywhere) are refused to programs not named in dbyes. */
#include "common.bpf.h"

#define DENY -1
#define ALLOW 0

#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10

#define NET_TCP 1
#define NET_UDP 2

/* Recorded at the entry of the connect operation, before the kernel looks at
 * the address: failed and refused attempts show up too. The socket's own
 * family decides, so an IPv4-mapped connect from an IPv6 socket is left out. */
static __always_inline int record_connect(void *ctx, struct sock *sk, struct sockaddr *uaddr,
					  __s32 type)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;
	struct eventnet ev;

	if (!gate_armed())
		return 0;
	if (BPF_CORE_READ(sk, __sk_common.skc_family) != AF_INET)
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.type = type;
	ev.pid = current_pid();
	/* Both stay in network byte order, as the address holds them. */
	ev.dport = BPF_CORE_READ(sin, sin_port);
	ev.daddr = BPF_CORE_READ(sin, sin_addr.s_addr);
	bpf_get_current_comm(ev.comm, sizeof(ev.comm));
	bpf_perf_event_output(ctx, &events_net, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return 0;
}

SEC("fentry/tcp_v4_connect")
int BPF_PROG(tcp_v4_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	return record_connect(ctx, sk, uaddr, NET_TCP);
}

SEC("fentry/ip4_datagram_connect")
int BPF_PROG(ip4_datagram_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	return record_connect(ctx, sk, uaddr, NET_UDP);
}

/* Port 3306 as it lies in the address: bytes 0x0C, 0xEA. */
#define MYSQL_PORT_STORED 0xEA0C

SEC("lsm/socket_connect")
int BPF_PROG(restrict_db, struct socket *sock, struct sockaddr *address, int addrlen, int ret)
{
	struct eventdb ev;
	struct task_struct *task;
	__u16 family;

	/* A refusal by a program that ran before this one stands, unrecorded,
	 * disarmed or not: answering 0 here would overrule it. Such results are
	 * error numbers; the bounds let the verifier see that too. */
	if (ret != 0)
		return ret < -4095 || ret > 0 ? DENY : ret;
	if (!gate_armed())
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	task = (struct task_struct *)bpf_get_current_task();
	ev.pid = current_pid();
	ev.ppid = real_parent_pid(task);
	ev.id = (__s32)BPF_CORE_READ(task, real_cred, uid.val);
	task_exe_name(task, ev.comm, sizeof(ev.comm));
	task_exe_name(BPF_CORE_READ(task, real_parent), ev.parcomm, sizeof(ev.parcomm));

	/* The kernel's copy of the caller's address, at least addrlen bytes of a
	 * sockaddr_storage: reading the fixed widths below stays inside it. */
	family = BPF_CORE_READ(address, sa_family);
	if (family == AF_UNIX) {
		struct sockaddr_un *sun = (struct sockaddr_un *)address;

		bpf_probe_read_kernel(ev.socket, sizeof(ev.socket), &sun->sun_path);
		/* An abstract socket's path begins with NUL and never matches. */
		if (local_strncmp(ev.socket, magicsock, NAME_CMP_LEN) == 0 &&
		    (!test_db(ev.comm) || !test_db(ev.parcomm))) {
			bpf_perf_event_output(ctx, &eventsdb, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
			return DENY;
		}
	}
	if (family == AF_INET || family == AF_INET6) {
		struct sockaddr_in *sin = (struct sockaddr_in *)address;

		/* For IPv6 the four bytes after the port are the flow information,
		 * not the address; nothing decides on them, so they stay 0. */
		ev.dport = BPF_CORE_READ(sin, sin_port);
		if (family == AF_INET)
			ev.daddr = BPF_CORE_READ(sin, sin_addr.s_addr);
		if (ev.dport == MYSQL_PORT_STORED && !test_db(ev.comm)) {
			bpf_perf_event_output(ctx, &eventsdb, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
			return DENY;
		}
	}
	return ALLOW;
}
