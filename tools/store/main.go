// Command store runs an embedded FerretDB for development and tests.
//
// Its backend is PostgreSQL by default: a private cluster that the store creates
// under its folder on the first start (initdb), runs while it runs and stops when it
// stops, reached through a Unix socket in a folder only its user can enter; or a
// PostgreSQL server of one's own given by -postgresql-url. With -backend sqlite the
// documents live in SQLite files in the folder instead.
//
// On PostgreSQL the store also makes the indexes that FerretDB creates usable by the
// queries FerretDB sends (see indexes.go).
//
// The release builds of FerretDB generate a version file that the Go module does not
// carry, so a plain `go install` of its command panics at start; embedding the library
// avoids that check.
package main

import (
	"context"
	"flag"
	"fmt"
	"log/slog"
	"os"
	"os/signal"
	"path/filepath"
	"runtime/debug"
	"syscall"

	"github.com/FerretDB/FerretDB/ferretdb"
)

func main() {
	collectLess()
	os.Exit(run())
}

// collectLess gives the garbage collector a larger heap than Go's default unless
// GOGC or GOMEMLIMIT is set. FerretDB makes several short-lived objects for every
// field of every document it reads; with the default (collect when the heap has
// doubled) a board read of 500 cards spent about half its time collecting, and took
// about half as long with GOGC=400. The soft limit keeps the heap from growing
// without end under load: near it the collector runs as often as it must.
func collectLess() {
	if os.Getenv("GOGC") == "" && os.Getenv("GOMEMLIMIT") == "" {
		debug.SetGCPercent(400)
		debug.SetMemoryLimit(768 << 20)
	}
}

// run is the store's whole life; its result is the exit status. Everything it
// starts is stopped before it returns.
func run() int {
	addr := flag.String("listen", "127.0.0.1:27017", "TCP address to listen on")
	dir := flag.String("dir", "", "folder of the store's data (created if missing)")
	backend := flag.String("backend", "postgresql", "where documents are kept: postgresql or sqlite")
	pgURL := flag.String("postgresql-url", "",
		"a PostgreSQL server of one's own (postgres://...); without it the store runs a private cluster in -dir")
	runAs := flag.String("run-as", "vokt-store",
		"the user the private PostgreSQL cluster runs as when the store is started as root")
	level := flag.String("log-level", "warn", "log level: debug, info, warn or error")
	flag.Parse()

	var lv slog.Level
	if err := lv.UnmarshalText([]byte(*level)); err != nil {
		return complain(2, "bad -log-level:", err)
	}
	logger := slog.New(slog.NewTextHandler(os.Stderr, &slog.HandlerOptions{Level: lv}))

	if *dir == "" {
		return complain(2, "-dir is required")
	}
	abs, err := filepath.Abs(*dir)
	if err != nil {
		return complain(1, err)
	}
	if err := os.MkdirAll(abs, 0o755); err != nil {
		return complain(1, err)
	}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	config := &ferretdb.Config{
		Listener: ferretdb.ListenerConfig{TCP: *addr},
		Logger:   logger,
	}
	where := abs
	switch *backend {
	case "sqlite":
		config.Handler = "sqlite"
		config.SQLiteURL = "file:" + abs + "/"
	case "postgresql":
		config.Handler = "postgresql"
		url := *pgURL
		if url == "" {
			c, err := newCluster(abs, *runAs)
			if err != nil {
				return complain(1, err)
			}
			defer c.stop()
			if err := c.start(ctx); err != nil {
				return complain(1, err)
			}
			url = c.url()
			where = c.data
		} else {
			where = "the PostgreSQL server of -postgresql-url"
		}
		if url, err = withPlanSettings(url); err != nil {
			return complain(2, "bad -postgresql-url:", err)
		}
		if err := prepareIndexes(ctx, url); err != nil {
			// The store still works without them, only slower.
			logger.Warn("store: the indexes of the queries could not be prepared", "error", err)
		}
		config.PostgreSQLURL = url
	default:
		return complain(2, "bad -backend:", *backend, "(postgresql or sqlite)")
	}

	f, err := ferretdb.New(config)
	if err != nil {
		return complain(1, err)
	}

	fmt.Fprintf(os.Stderr, "store: listening on %s, %s backend, data in %s\n", *addr, *backend, where)
	if err := f.Run(ctx); err != nil && ctx.Err() == nil {
		return complain(1, err)
	}
	return 0
}

// complain writes a line of the reasons and gives the exit status.
func complain(status int, why ...any) int {
	fmt.Fprintln(os.Stderr, append([]any{"store:"}, why...)...)
	return status
}
