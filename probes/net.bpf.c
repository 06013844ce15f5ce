/* Network probes: IPv4 TCP and UDP connects are only recorded; connects to
 * the local database server (its unix socket, or port 3306 anywhere) are
 * refused to programs not named in dbyes. */
#include "common.bpf.h"

#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10

#define UNIX_PATH_BYTES 108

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

/* The caller's task, read only for a connect that may be refused: every
 * other connect leaves on its address alone. */
static __always_inline void fill_caller(struct eventdb *ev, struct task_struct *task)
{
	ev->pid = current_pid();
	ev->ppid = real_parent_pid(task);
	ev->id = (__s32)BPF_CORE_READ(task, real_cred, uid.val);
	task_exe_name(task, ev->comm, sizeof(ev->comm));
	task_exe_name(BPF_CORE_READ(task, real_parent), ev->parcomm, sizeof(ev->parcomm));
}

SEC("lsm/socket_connect")
int BPF_PROG(restrict_db, struct socket *sock, struct sockaddr *address, int addrlen, int ret)
{
	struct eventdb ev;
	__u16 family;

	/* A refusal by a program that ran before this one stands, unrecorded,
	 * disarmed or not: answering 0 here would overrule it. Such results are
	 * error numbers; the bounds let the verifier see that too. */
	if (ret != 0)
		return ret < -4095 || ret > 0 ? DENY : ret;
	if (!gate_armed())
		return ALLOW;
	/* The kernel's copy of the caller's address, at least addrlen bytes of a
	 * sockaddr_storage: reading the fixed widths below stays inside it. */
	family = BPF_CORE_READ(address, sa_family);
	if (family != AF_UNIX && family != AF_INET && family != AF_INET6)
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	if (family == AF_UNIX) {
		struct sockaddr_un *sun = (struct sockaddr_un *)address;

		bpf_probe_read_kernel(ev.socket, sizeof(ev.socket), &sun->sun_path);
		/* An abstract socket's path begins with NUL and never matches. */
		if (local_strncmp(ev.socket, magicsock, NAME_CMP_LEN) != 0)
			return ALLOW;
		fill_caller(&ev, (struct task_struct *)bpf_get_current_task());
		if (test_db(ev.comm) && test_db(ev.parcomm))
			return ALLOW;
	} else {
		struct sockaddr_in *sin = (struct sockaddr_in *)address;

		/* For IPv6 the four bytes after the port are the flow information,
		 * not the address; nothing decides on them, so they stay 0. */
		ev.dport = BPF_CORE_READ(sin, sin_port);
		if (ev.dport != MYSQL_PORT_STORED)
			return ALLOW;
		if (family == AF_INET)
			ev.daddr = BPF_CORE_READ(sin, sin_addr.s_addr);
		fill_caller(&ev, (struct task_struct *)bpf_get_current_task());
		if (test_db(ev.comm))
			return ALLOW;
	}
	bpf_perf_event_output(ctx, &eventsdb, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return DENY;
}

/* Where the server's packages put its socket: Debian's /run/mysqld (also
 * reached as /var/run/mysqld) and the data directory. A bound path keeps the
 * name the server gave at bind, whatever the file is called later. */
#define DBSOCK_PREFIX_MAX 16
static const char dbsock_run[DBSOCK_PREFIX_MAX + 1] = "/run/mysqld/";
static const char dbsock_varrun[DBSOCK_PREFIX_MAX + 1] = "/var/run/mysqld/";

static __always_inline bool has_prefix(const char *s, const char *prefix, int n)
{
#pragma clang loop unroll(full)
	for (int i = 0; i < DBSOCK_PREFIX_MAX; i++) {
		if (i >= n)
			break;
		if (s[i] != prefix[i])
			return false;
	}
	return true;
}

/* The name a listening unix socket was bound to, as the kernel keeps it:
 * a path with its NUL, or an abstract name beginning with NUL. Unbound
 * listeners leave buf zero. */
static __always_inline void listener_name(struct sock *sk, char *buf)
{
	struct unix_address *addr = BPF_CORE_READ((struct unix_sock *)sk, addr);
	/* 64 bits wide: a 32-bit length gets zero-extended into a copy that
	 * the bound below would check instead of the register passed on. */
	__u64 n;

	if (!addr)
		return;
	n = (__u32)BPF_CORE_READ(addr, len);
	/* The length counts the family's two bytes before the name. */
	if (n <= 2)
		return;
	n -= 2;
	if (n > UNIX_PATH_BYTES)
		n = UNIX_PATH_BYTES;
	bpf_probe_read_kernel(buf, n, &addr->name[0].sun_path);
}

/* The process that made the socket listen: listen() records its thread
 * group in sk_peer_pid, and that pid's group leader is the process. */
static __always_inline struct task_struct *listener_owner(struct sock *sk)
{
	struct pid *pid = BPF_CORE_READ(sk, sk_peer_pid);
	struct hlist_node *first = NULL;

	if (!pid)
		return NULL;
	bpf_core_read(&first, sizeof(first), &pid->tasks[PIDTYPE_TGID].first);
	if (!first)
		return NULL;
	return (struct task_struct *)((void *)first -
				      bpf_core_field_offset(struct task_struct, pid_links[PIDTYPE_TGID]));
}

/* The database server's socket: bound in one of the server's places, or
 * made to listen by the server itself (a socket configured elsewhere).
 * Socket activation leaves the listener to process 1; its path decides. */
static __always_inline bool database_listener(struct sock *sk, const char *name)
{
	struct task_struct *owner;
	char exe[16];

	if (local_strncmp(name, magicsock, NAME_CMP_LEN) == 0 ||
	    has_prefix(name, dbsock_run, sizeof("/run/mysqld/") - 1) ||
	    has_prefix(name, dbsock_varrun, sizeof("/var/run/mysqld/") - 1))
		return true;
	owner = listener_owner(sk);
	if (!owner)
		return false;
	task_exe_name(owner, exe, sizeof(exe));
	return local_strncmp(exe, magicmaria, NAME_CMP_LEN) == 0 ||
	       local_strncmp(exe, magicmysql, NAME_CMP_LEN) == 0;
}

/* restrict_db judges the path the caller wrote; a relative path, a symbolic
 * link or a second hard link reaches the same socket under another name.
 * Here the kernel has already resolved it to the listening end, so the
 * socket itself decides, and the unix-socket rule of restrict_db applies:
 * the program and its parent must both be listed. A connect that
 * restrict_db refused never gets here, so nothing is filed twice. */
SEC("lsm/unix_stream_connect")
int BPF_PROG(restrict_dbsock, struct sock *sock, struct sock *other, struct sock *newsk, int ret)
{
	struct eventdb ev;

	if (ret != 0)
		return ret < -4095 || ret > 0 ? DENY : ret;
	if (!gate_armed())
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	/* Cheap for every other unix connect: the listener's name, and its
	 * owner's only when the name does not already tell. */
	listener_name(other, ev.socket);
	if (!database_listener(other, ev.socket))
		return ALLOW;
	fill_caller(&ev, (struct task_struct *)bpf_get_current_task());
	if (test_db(ev.comm) && test_db(ev.parcomm))
		return ALLOW;
	bpf_perf_event_output(ctx, &eventsdb, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return DENY;
}
