package conformance

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"slices"
	"sort"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

// ---- editor routes -----------------------------------------------------------------------------

func checkRoutes(t *testing.T, host *pluginHost, ds datasource) {
	t.Helper()
	// The routes look at the last hour before now, so they run against a data set ending now;
	// its names and label values are fixed, their counts (and so their order) move with the clock.
	cases := []struct {
		method, url string
		code        int
		contains    []string
		body        string
	}{
		{"GET", "metrics", 200, []string{"system.cpu.utilization", "system.memory.usage", "http.server.duration"}, ""},
		{"GET", "labels?metric=system.cpu.utilization&label=service.name", 200, []string{"frontend", "checkout", "payments", "inventory"}, ""},
		{"GET", "labels?metric=system.cpu.utilization", 502, nil, "Discovery failed or exceeded its bounded range; verify datasource access"},
		{"POST", "metrics", 405, nil, "Only GET is supported"},
		{"GET", "metrics/", 404, nil, "Resource not found"},
	}
	for _, c := range cases {
		resp, err := host.callResource(callCtx(t), ds, c.method, c.url)
		if err != nil {
			t.Errorf("%s %s: %v", c.method, c.url, err)
			continue
		}
		if resp.Status != c.code {
			t.Errorf("%s %s: status %d, want %d (%s)", c.method, c.url, resp.Status, c.code, resp.Body)
			continue
		}
		if c.code != 200 {
			if string(resp.Body) != c.body {
				t.Errorf("%s %s: body %q, want %q", c.method, c.url, resp.Body, c.body)
			}
			continue
		}
		if ct := resp.Headers["content-type"]; !slices.Equal(ct, []string{"application/json"}) {
			t.Errorf("%s: content-type %v", c.url, resp.Headers)
		}
		if cc := resp.Headers["cache-control"]; !slices.Equal(cc, []string{"no-store"}) {
			t.Errorf("%s: cache-control %v", c.url, resp.Headers)
		}
		var names []string
		if err := json.Unmarshal(resp.Body, &names); err != nil {
			t.Errorf("%s: body %q is not a list of texts", c.url, resp.Body)
			continue
		}
		for _, want := range c.contains {
			if !slices.Contains(names, want) {
				t.Errorf("%s: %q missing from %v", c.url, want, names)
			}
		}
	}
}

// ---- many calls at once ------------------------------------------------------------------------

// checkConcurrentCalls sends 32 data requests at once through the one client, each a kind
// already answered one at a time, and wants the very same answers back.
func checkConcurrentCalls(t *testing.T, host *pluginHost, ds datasource, kept *answers) {
	t.Helper()
	kinds := []string{"metrics-grouped", "logs-page-1", "log-volume", "trace-search"}
	const calls = 32
	var wg sync.WaitGroup
	errs := make([]error, calls)
	start := make(chan struct{})
	began := time.Now()
	for i := range calls {
		wg.Add(1)
		go func() {
			defer wg.Done()
			<-start
			name := kinds[i%len(kinds)]
			resp, err := host.queryData(callCtx(t), ds, demoTargets[name])
			if err != nil {
				errs[i] = err
				return
			}
			got, err := json.Marshal(resp)
			if err != nil {
				errs[i] = err
				return
			}
			kept.mu.Lock()
			want := kept.bytes[name]
			kept.mu.Unlock()
			if !bytes.Equal(got, want) {
				errs[i] = fmt.Errorf("call %d (%s) answered differently from the same query alone", i, name)
			}
		}()
	}
	close(start)
	wg.Wait()
	t.Logf("32 concurrent QueryData calls took %v", time.Since(began).Round(time.Millisecond))
	if err := errors.Join(errs...); err != nil {
		t.Error(err)
	}
}

// ---- the browser's copy of the answers ---------------------------------------------------------

// checkAnswers writes every answer as the SDK's JSON and holds it against the copy that the
// frontend tests read, so the two cannot drift apart unnoticed.
func checkAnswers(t *testing.T, kept *answers) {
	t.Helper()
	out := envOr("LUMO_CONFORMANCE_OUTPUT", repoPath("test-output", "conformance"))
	committed := repoPath("frontend", "src", "test", "sdk-answers")
	update := os.Getenv("LUMO_UPDATE_SDK_ANSWERS") == "1"
	if err := os.MkdirAll(out, 0o755); err != nil {
		t.Fatal(err)
	}
	names := make([]string, 0, len(kept.bytes))
	for name := range kept.bytes {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		var pretty bytes.Buffer
		if err := json.Indent(&pretty, kept.bytes[name], "", "  "); err != nil {
			t.Fatal(err)
		}
		pretty.WriteByte('\n')
		file := name + ".json"
		if err := os.WriteFile(filepath.Join(out, file), pretty.Bytes(), 0o644); err != nil {
			t.Fatal(err)
		}
		if update {
			if err := os.WriteFile(filepath.Join(committed, file), pretty.Bytes(), 0o644); err != nil {
				t.Fatal(err)
			}
			continue
		}
		have, err := os.ReadFile(filepath.Join(committed, file))
		if err != nil || !bytes.Equal(have, pretty.Bytes()) {
			t.Errorf("frontend/src/test/sdk-answers/%s differs from what the plugin answers now; "+
				"rerun with LUMO_UPDATE_SDK_ANSWERS=1 and commit the copy", file)
		}
	}
	if !update {
		entries, _ := os.ReadDir(committed)
		for _, e := range entries {
			if name, isJSON := strings.CutSuffix(e.Name(), ".json"); isJSON && kept.bytes[name] == nil {
				t.Errorf("frontend/src/test/sdk-answers/%s is no answer of this suite", e.Name())
			}
		}
	}
}

// ---- stopping ----------------------------------------------------------------------------------

func checkStop(t *testing.T, host *pluginHost) {
	t.Helper()
	began := time.Now()
	host.client.Kill()
	took := time.Since(began)
	t.Logf("Kill() returned after %v", took.Round(time.Millisecond))
	if !host.client.Exited() {
		t.Error("the plugin process is still running after Kill()")
	}
	// go-plugin waits two seconds for a graceful exit before it kills; an exit must come well
	// before that.
	if took > time.Second {
		t.Errorf("the plugin took %v to exit after Shutdown", took)
	}
	if err := syscall.Kill(host.pid, 0); !errors.Is(err, syscall.ESRCH) {
		t.Errorf("process %d still exists after Kill(): %v", host.pid, err)
	}
	checkHostLog(t, host.log)
}

// checkHostLog reads go-plugin's log as Grafana would show it: nothing at error level, and
// warnings only where the note in this package's README allows one.
func checkHostLog(t *testing.T, log *hostLog) {
	t.Helper()
	exited := false
	fromPlugin := 0
	for _, e := range log.entries(t) {
		// go-plugin logs each line of the plugin's standard error under the executable's name.
		if strings.HasSuffix(e.Module, "."+filepath.Base(pluginExecutable())) {
			fromPlugin++
		}
		switch {
		case e.Message == "plugin process exited":
			exited = true
			if e.Level != "info" {
				t.Errorf("plugin exit logged at %s (a non-zero status): %s", e.Level, e.raw)
			}
		case e.Message == "plugin failed to exit gracefully":
			t.Errorf("go-plugin had to kill the plugin: %s", e.raw)
		case e.Level == "error" || e.Level == "warn":
			t.Errorf("go-plugin logged at %s: %s", e.Level, e.raw)
		}
	}
	if !exited {
		t.Error("go-plugin never saw the plugin exit")
	}
	// The plugin runs with LUMO_PROFILE=1, so its phase events must have come through.
	if fromPlugin == 0 {
		t.Error("no line of the plugin's standard error reached go-plugin's logger")
	}
	if os.Getenv("LUMO_CONFORMANCE_DUMP") != "" {
		log.mu.Lock()
		t.Logf("go-plugin log:\n%s", log.buf.String())
		log.mu.Unlock()
	}
}
