package main

// The private PostgreSQL cluster of the store: made with initdb in <dir>/postgresql
// on the first start and kept between starts, run as a child of the store and
// stopped after it. It takes no TCP connections: its Unix socket lies in a folder
// that only the cluster's user (and root) can enter, and inside that folder any
// connection is trusted.
//
// PostgreSQL refuses to run as root. A store started as root runs the cluster as
// the -run-as user (scripts/bootstrap.sh creates it), which then owns the cluster's
// folder and must be able to reach it: every folder above it must be searchable by
// that user.

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"net/url"
	"os"
	"os/exec"
	"os/user"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"

	"github.com/jackc/pgx/v5"
)

const (
	clusterSuperuser = "postgres"
	clusterDatabase  = "ferretdb"
	socketFile       = ".s.PGSQL.5432"
	// A Unix socket path holds at most 107 bytes.
	maxSocketPath = 107
	startLimit    = 60 * time.Second
	stopLimit     = 30 * time.Second
)

type cluster struct {
	bin        string              // the folder of initdb and postgres
	data       string              // the cluster's own folder
	socket     string              // the folder of its socket
	tempSocket bool                // the socket folder was made in the temporary folder
	cred       *syscall.Credential // the user it runs as, when the store runs as root
	proc       *exec.Cmd
	exited     chan struct{} // closed when proc has ended
}

func newCluster(dir, runAs string) (*cluster, error) {
	bin, err := postgresBin()
	if err != nil {
		return nil, err
	}
	c := &cluster{bin: bin, data: filepath.Join(dir, "postgresql"), socket: filepath.Join(dir, "socket")}

	if os.Geteuid() == 0 {
		if c.cred, err = credentialOf(runAs); err != nil {
			return nil, err
		}
		if err := reachable(dir, c.cred); err != nil {
			return nil, fmt.Errorf("%w; PostgreSQL runs as the user %q, who must be able to enter every folder above its data", err, runAs)
		}
	}
	if len(c.socket)+1+len(socketFile) > maxSocketPath {
		if c.socket, err = os.MkdirTemp("", "vokt-store-"); err != nil {
			return nil, err
		}
		c.tempSocket = true
	}
	for _, d := range []string{c.data, c.socket} {
		if err := os.MkdirAll(d, 0o700); err != nil {
			return nil, err
		}
		if err := os.Chmod(d, 0o700); err != nil {
			return nil, err
		}
		if c.cred != nil {
			if err := os.Chown(d, int(c.cred.Uid), int(c.cred.Gid)); err != nil {
				return nil, err
			}
		}
	}
	return c, nil
}

// postgresBin finds the folder of initdb and postgres: the PATH's, else the newest
// of Debian's /usr/lib/postgresql/<version>/bin.
func postgresBin() (string, error) {
	if p, err := exec.LookPath("initdb"); err == nil {
		dir := filepath.Dir(p)
		if _, err := os.Stat(filepath.Join(dir, "postgres")); err == nil {
			return dir, nil
		}
	}
	found, _ := filepath.Glob("/usr/lib/postgresql/*/bin/initdb")
	sort.Slice(found, func(i, j int) bool { return versionOf(found[i]) > versionOf(found[j]) })
	if len(found) == 0 {
		return "", errors.New("PostgreSQL is not installed (initdb not found in PATH or /usr/lib/postgresql): " +
			"scripts/bootstrap.sh installs it, or start the store with -backend sqlite")
	}
	return filepath.Dir(found[0]), nil
}

// versionOf reads the major version of a /usr/lib/postgresql/<version>/bin path.
func versionOf(initdb string) int {
	n, _ := strconv.Atoi(filepath.Base(filepath.Dir(filepath.Dir(initdb))))
	return n
}

func credentialOf(name string) (*syscall.Credential, error) {
	u, err := user.Lookup(name)
	if err != nil {
		return nil, fmt.Errorf("PostgreSQL refuses to run as root and the user %q to run it as is missing (%v): "+
			"scripts/bootstrap.sh creates it, or name another with -run-as", name, err)
	}
	uid, err := strconv.ParseUint(u.Uid, 10, 32)
	if err != nil {
		return nil, err
	}
	gid, err := strconv.ParseUint(u.Gid, 10, 32)
	if err != nil {
		return nil, err
	}
	if uid == 0 {
		return nil, fmt.Errorf("-run-as %q is root, which PostgreSQL refuses", name)
	}
	return &syscall.Credential{Uid: uint32(uid), Gid: uint32(gid)}, nil
}

// reachable tells whether the user of cred may search every folder from / down to
// dir (which need not exist yet: its nearest existing ancestor is checked).
func reachable(dir string, cred *syscall.Credential) error {
	for p := dir; ; p = filepath.Dir(p) {
		var st syscall.Stat_t
		if err := syscall.Stat(p, &st); err == nil {
			mode := st.Mode & 0o777
			var search bool
			switch {
			case st.Uid == cred.Uid:
				search = mode&0o100 != 0
			case st.Gid == cred.Gid:
				search = mode&0o010 != 0
			default:
				search = mode&0o001 != 0
			}
			if !search {
				return fmt.Errorf("cannot reach %s: %s (mode %03o) is not searchable by its user", dir, p, mode)
			}
		}
		if p == "/" || p == "." {
			return nil
		}
	}
}

// command runs a program of the cluster's folder as the cluster's user.
func (c *cluster) command(name string, args ...string) *exec.Cmd {
	cmd := exec.Command(filepath.Join(c.bin, name), args...)
	cmd.Dir = c.data
	cmd.Env = []string{"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"}
	cmd.SysProcAttr = &syscall.SysProcAttr{
		Credential: c.cred,
		// Its own process group, so that a Ctrl-C of the terminal reaches the store,
		// which then stops the cluster in order.
		Setpgid: true,
		// A store that dies without stopping the cluster (SIGKILL) still ends it, with
		// PostgreSQL's fast shutdown.
		Pdeathsig: syscall.SIGINT,
	}
	return cmd
}

// start makes the cluster if it does not exist yet, starts it, waits until it takes
// connections and makes the store's database.
func (c *cluster) start(ctx context.Context) error {
	if _, err := os.Stat(filepath.Join(c.data, "PG_VERSION")); errors.Is(err, os.ErrNotExist) {
		cmd := c.command("initdb", "-D", c.data, "-U", clusterSuperuser, "--auth=trust",
			"--encoding=UTF8", "--no-locale", "--no-instructions")
		if out, err := cmd.CombinedOutput(); err != nil {
			return fmt.Errorf("initdb of %s failed: %v\n%s", c.data, err, bytes.TrimSpace(out))
		}
	}

	c.proc = c.command("postgres", "-D", c.data,
		"-c", "listen_addresses=", // no TCP at all
		"-c", "unix_socket_directories="+c.socket,
		"-c", "unix_socket_permissions=0700",
		"-c", "log_checkpoints=off")
	c.proc.Stdout = os.Stderr
	c.proc.Stderr = os.Stderr
	if err := c.proc.Start(); err != nil {
		return fmt.Errorf("starting PostgreSQL: %w", err)
	}
	c.exited = make(chan struct{})
	go func() {
		_ = c.proc.Wait()
		close(c.exited)
	}()

	conn, err := c.connect(ctx, "postgres")
	if err != nil {
		return err
	}
	defer conn.Close(context.Background())
	var exists bool
	if err := conn.QueryRow(ctx, `SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)`,
		clusterDatabase).Scan(&exists); err != nil {
		return err
	}
	if !exists {
		if _, err := conn.Exec(ctx, "CREATE DATABASE "+pgx.Identifier{clusterDatabase}.Sanitize()); err != nil {
			return err
		}
	}
	return nil
}

// connect waits until the cluster takes a connection to that database.
func (c *cluster) connect(ctx context.Context, db string) (*pgx.Conn, error) {
	ctx, cancel := context.WithTimeout(ctx, startLimit)
	defer cancel()
	for {
		conn, err := pgx.Connect(ctx, c.urlOf(db))
		if err == nil {
			// The socket is the folder's, not the process's: a cluster started by
			// another store on the same folder answers on it too.
			if pid := c.postmasterPID(); pid != c.proc.Process.Pid {
				conn.Close(context.Background())
				return nil, fmt.Errorf("the cluster in %s is run by another PostgreSQL (pid %d): "+
					"is another store using %s?", c.data, pid, filepath.Dir(c.data))
			}
			return conn, nil
		}
		select {
		case <-c.exited:
			return nil, fmt.Errorf("PostgreSQL ended at its start (its lines are above): %v", c.proc.ProcessState)
		case <-ctx.Done():
			return nil, fmt.Errorf("PostgreSQL did not take connections: %w", err)
		case <-time.After(50 * time.Millisecond):
		}
	}
}

// postmasterPID reads the process id PostgreSQL wrote into its lock file (0 when
// there is none).
func (c *cluster) postmasterPID() int {
	b, err := os.ReadFile(filepath.Join(c.data, "postmaster.pid"))
	if err != nil {
		return 0
	}
	first, _, _ := strings.Cut(string(b), "\n")
	pid, _ := strconv.Atoi(strings.TrimSpace(first))
	return pid
}

func (c *cluster) urlOf(db string) string {
	u := url.URL{Scheme: "postgres", User: url.User(clusterSuperuser), Path: "/" + db,
		RawQuery: url.Values{"host": {c.socket}}.Encode()}
	return u.String()
}

// url is the connection string of the store's database.
func (c *cluster) url() string { return c.urlOf(clusterDatabase) }

// stop ends the cluster with PostgreSQL's fast shutdown (what is committed is
// written; open sessions end) and waits for it.
func (c *cluster) stop() {
	if c.proc != nil && c.proc.Process != nil {
		_ = c.proc.Process.Signal(syscall.SIGINT)
		select {
		case <-c.exited:
		case <-time.After(stopLimit):
			_ = c.proc.Process.Signal(syscall.SIGQUIT)
			<-c.exited
		}
	}
	if c.tempSocket {
		_ = os.RemoveAll(c.socket)
	}
}

// withPlanSettings adds the session settings the store's queries need to a
// connection string (unless it sets them itself); see indexes.go.
func withPlanSettings(connString string) (string, error) {
	u, err := url.Parse(connString)
	if err != nil {
		return "", err
	}
	if !strings.HasPrefix(u.Scheme, "postgres") {
		return "", fmt.Errorf("%q is no postgres:// URL", u.Scheme)
	}
	q := u.Query()
	if !q.Has("plan_cache_mode") {
		q.Set("plan_cache_mode", "force_custom_plan")
	}
	u.RawQuery = q.Encode()
	return u.String(), nil
}
