// The Go peer of our plugin's frame building: the jobs of our signal and metric benchmarks
// done the way a Go data source on Grafana's plugin SDK does them (encoding/json into Go
// structs, protobuf-go, frames from the SDK's data package written with MarshalArrow), on the
// very inputs our side writes (lumo_peer_side write DIR).
//
//	lumo-go-peer check DIR   compares the peer's frames with ours, every row of every field
//	lumo-go-peer time DIR    CPU time per job, fastest of five repetitions: "<job>_seconds: S"
//	                         (and the metric answer's parse alone, "metric_parse_seconds")
//	lumo-go-peer peak DIR    peak resident memory added by one 32 MiB log page:
//	                         "logs_large_peak_bytes: N"
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"fmt"
	"os"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"syscall"

	"google.golang.org/protobuf/proto"

	v1 "lumo-grafana/bench/peer/zemtrav1"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintf(os.Stderr, "usage: %s check|time|peak DIR\n", os.Args[0])
		os.Exit(2)
	}
	dir := os.Args[2]
	var err error
	switch os.Args[1] {
	case "check":
		err = check(dir)
	case "time":
		err = timeJobs(dir)
	case "peak":
		err = peak(dir)
	default:
		err = fmt.Errorf("unknown command %s", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "lumo-go-peer:", err)
		os.Exit(1)
	}
}

// readRecords reads one record per line, each into a buffer of its own as a retrieval would
// hand them over.
func readRecords(path string) ([][]byte, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var records [][]byte
	scanner := bufio.NewScanner(f)
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	for scanner.Scan() {
		records = append(records, bytes.Clone(scanner.Bytes()))
	}
	return records, scanner.Err()
}

// readArrowFiles splits files written each behind an 8-byte little-endian length.
func readArrowFiles(path string) ([][]byte, error) {
	all, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var files [][]byte
	for len(all) > 0 {
		if len(all) < 8 {
			return nil, fmt.Errorf("%s: truncated length", path)
		}
		n := binary.LittleEndian.Uint64(all)
		all = all[8:]
		if uint64(len(all)) < n {
			return nil, fmt.Errorf("%s: truncated file", path)
		}
		files = append(files, all[:n])
		all = all[n:]
	}
	return files, nil
}

func cpuSeconds() float64 {
	var u syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return float64(u.Utime.Sec+u.Stime.Sec) + float64(u.Utime.Usec+u.Stime.Usec)/1e6
}

// bestSeconds is the process CPU time per run of job (garbage collection included), fastest
// of five repetitions of at least 0.2 s each after one run to warm up: what our side measures.
func bestSeconds(job func() error) (float64, error) {
	if err := job(); err != nil {
		return 0, err
	}
	best := 0.0
	for rep := 0; rep < 5; rep++ {
		start := cpuSeconds()
		spent, runs := 0.0, 0
		for spent < 0.2 {
			if err := job(); err != nil {
				return 0, err
			}
			runs++
			spent = cpuSeconds() - start
		}
		if perRun := spent / float64(runs); rep == 0 || perRun < best {
			best = perRun
		}
	}
	return best, nil
}

func timeJobs(dir string) error {
	small, err := readRecords(dir + "/logs_small.jsonl")
	if err != nil {
		return err
	}
	large, err := readRecords(dir + "/logs_large.jsonl")
	if err != nil {
		return err
	}
	spans, err := readRecords(dir + "/spans.jsonl")
	if err != nil {
		return err
	}
	answer, err := os.ReadFile(dir + "/metric_answer.pb")
	if err != nil {
		return err
	}
	sink := 0
	jobs := []struct {
		name string
		run  func() error
	}{
		{"logs_small", func() error { b, err := logsJob(small); sink += len(b); return err }},
		{"logs_large", func() error { b, err := logsJob(large); sink += len(b); return err }},
		{"spans", func() error { b, err := traceJob(spans); sink += len(b); return err }},
		{"metric", func() error { b, err := metricJob(answer); sink += len(b); return err }},
		// The answer's parse on its own, to see how much of the metric job it is.
		{"metric_parse", func() error {
			var response v1.QueryIndexResponse
			err := proto.Unmarshal(answer, &response)
			sink += len(response.GetAggregationResults())
			return err
		}},
	}
	for _, j := range jobs {
		s, err := bestSeconds(j.run)
		if err != nil {
			return fmt.Errorf("%s: %w", j.name, err)
		}
		fmt.Printf("%s_seconds: %.9f\n", j.name, s)
	}
	fmt.Fprintf(os.Stderr, "lumo-go-peer: %d results written in all\n", sink)
	return nil
}

// statusBytes is a "Vm..." line of /proc/self/status, in bytes.
func statusBytes(key string) (int64, error) {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return 0, err
	}
	for _, line := range strings.Split(string(status), "\n") {
		if rest, ok := strings.CutPrefix(line, key+":"); ok {
			kib, err := strconv.ParseInt(strings.TrimSpace(strings.TrimSuffix(strings.TrimSpace(rest), "kB")), 10, 64)
			return kib * 1024, err
		}
	}
	return 0, fmt.Errorf("no %s in /proc/self/status", key)
}

func peak(dir string) error {
	large, err := readRecords(dir + "/logs_large.jsonl")
	if err != nil {
		return err
	}
	// Start from the page's bytes alone: reading them leaves garbage behind.
	runtime.GC()
	debug.FreeOSMemory()
	if err := os.WriteFile("/proc/self/clear_refs", []byte("5"), 0); err != nil {
		return fmt.Errorf("cannot reset the high-water mark: %w", err)
	}
	before, err := statusBytes("VmRSS")
	if err != nil {
		return err
	}
	arrow, err := logsJob(large)
	if err != nil {
		return err
	}
	high, err := statusBytes("VmHWM")
	if err != nil {
		return err
	}
	fmt.Fprintf(os.Stderr, "lumo-go-peer: %d records, RSS %d bytes before, high-water mark %d, %d Arrow bytes\n",
		len(large), before, high, len(arrow))
	fmt.Printf("logs_large_peak_bytes: %d\n", high-before)
	runtime.KeepAlive(large)
	return nil
}
