package main

import (
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/data"
)

// check reads our frames back with the SDK and compares them with the peer's, field by field
// and row by row: the timings only compare like with like if both build the same frames.
func check(dir string) error {
	pairs := []struct {
		name  string
		build func() (data.Frames, error)
		ours  func() ([][]byte, error)
	}{
		{"logs_small", signalFrames(dir+"/logs_small.jsonl", logsFrame), oneFile(dir + "/logs_small.arrow")},
		{"logs_large", signalFrames(dir+"/logs_large.jsonl", logsFrame), oneFile(dir + "/logs_large.arrow")},
		{"spans", signalFrames(dir+"/spans.jsonl", traceFrame), oneFile(dir + "/spans.arrow")},
		{"metric", func() (data.Frames, error) {
			answer, err := os.ReadFile(dir + "/metric_answer.pb")
			if err != nil {
				return nil, err
			}
			return metricFramesOf(answer)
		}, func() ([][]byte, error) { return readArrowFiles(dir + "/metric_frames.arrows") }},
	}
	for _, p := range pairs {
		peer, err := p.build()
		if err != nil {
			return fmt.Errorf("%s: %w", p.name, err)
		}
		files, err := p.ours()
		if err != nil {
			return fmt.Errorf("%s: %w", p.name, err)
		}
		ours, err := data.UnmarshalArrowFrames(files)
		if err != nil {
			return fmt.Errorf("%s: our Arrow bytes: %w", p.name, err)
		}
		rows, err := compareFrames(ours, peer)
		if err != nil {
			return fmt.Errorf("%s: %w", p.name, err)
		}
		fmt.Fprintf(os.Stderr, "lumo-go-peer: %s: %d frames, %d rows equal\n", p.name, len(ours), rows)
	}
	return nil
}

func signalFrames(path string, build func([][]byte) (*data.Frame, error)) func() (data.Frames, error) {
	return func() (data.Frames, error) {
		records, err := readRecords(path)
		if err != nil {
			return nil, err
		}
		frame, err := build(records)
		if err != nil {
			return nil, err
		}
		return data.Frames{frame}, nil
	}
}

func oneFile(path string) func() ([][]byte, error) {
	return func() ([][]byte, error) {
		b, err := os.ReadFile(path)
		return [][]byte{b}, err
	}
}

func compareFrames(ours, peer data.Frames) (int, error) {
	if len(ours) != len(peer) {
		return 0, fmt.Errorf("%d frames, the peer %d", len(ours), len(peer))
	}
	rows := 0
	for i := range ours {
		o, p := ours[i], peer[i]
		if o.Name != p.Name || o.RefID != p.RefID {
			return rows, fmt.Errorf("frame %d: %q/%q, the peer %q/%q", i, o.Name, o.RefID, p.Name, p.RefID)
		}
		if err := compareMeta(o.Meta, p.Meta); err != nil {
			return rows, fmt.Errorf("frame %d: %w", i, err)
		}
		if len(o.Fields) != len(p.Fields) {
			return rows, fmt.Errorf("frame %d: %d fields, the peer %d", i, len(o.Fields), len(p.Fields))
		}
		for f := range o.Fields {
			of, pf := o.Fields[f], p.Fields[f]
			if of.Name != pf.Name || of.Type() != pf.Type() || !reflect.DeepEqual(labelsOf(of), labelsOf(pf)) {
				return rows, fmt.Errorf("frame %d field %d: %s %s %v, the peer %s %s %v", i, f,
					of.Name, of.Type(), of.Labels, pf.Name, pf.Type(), pf.Labels)
			}
			if of.Len() != pf.Len() {
				return rows, fmt.Errorf("frame %d field %s: %d rows, the peer %d", i, of.Name, of.Len(), pf.Len())
			}
			for r := 0; r < of.Len(); r++ {
				if !sameValue(of.At(r), pf.At(r)) {
					return rows, fmt.Errorf("frame %d field %s row %d: %v, the peer %v", i, of.Name, r, of.At(r), pf.At(r))
				}
			}
		}
		rows += o.Rows()
	}
	return rows, nil
}

func labelsOf(f *data.Field) data.Labels {
	if len(f.Labels) == 0 {
		return nil
	}
	return f.Labels
}

func sameValue(a, b any) bool {
	switch x := a.(type) {
	case time.Time:
		y, ok := b.(time.Time)
		return ok && x.Equal(y)
	case *time.Time:
		y, ok := b.(*time.Time)
		return ok && (x == nil) == (y == nil) && (x == nil || x.Equal(*y))
	}
	return a == b
}

func compareMeta(o, p *data.FrameMeta) error {
	if (o == nil) != (p == nil) {
		return fmt.Errorf("metadata %v, the peer %v", o, p)
	}
	if o == nil {
		return nil
	}
	ours, err := json.Marshal(o)
	if err != nil {
		return err
	}
	peer, err := json.Marshal(p)
	if err != nil {
		return err
	}
	if string(ours) != string(peer) {
		return fmt.Errorf("metadata %s, the peer %s", ours, peer)
	}
	return nil
}
