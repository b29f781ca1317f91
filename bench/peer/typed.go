package main

import (
	"bytes"
	"encoding/json"
	"math"
	"sort"
	"strconv"
	"strings"
)

// Stored records keep attributes as typed values ({"type": ..., "value": ...}). They are
// decoded into generic values (numbers kept as json.Number, so that 64-bit integers survive)
// and turned into plain values here.

const exactFloatLimit = int64(1) << 53

// decodeTyped turns a typed value into the plain value it holds: maps and arrays of typed
// values recursively, and integers a float64 cannot hold exactly into their decimal text.
func decodeTyped(v any) any {
	m, ok := v.(map[string]any)
	if !ok || len(m) == 0 {
		return nil
	}
	x := m["value"]
	switch t, _ := m["type"].(string); t {
	case "map":
		out := map[string]any{}
		if xm, ok := x.(map[string]any); ok {
			for k, e := range xm {
				out[k] = decodeTyped(e)
			}
		}
		return out
	case "array":
		out := []any{}
		if xa, ok := x.([]any); ok {
			for _, e := range xa {
				out = append(out, decodeTyped(e))
			}
		}
		return out
	case "integer":
		if n, ok := x.(json.Number); ok {
			if i, err := strconv.ParseInt(string(n), 10, 64); err == nil && (i >= exactFloatLimit || i <= -exactFloatLimit) {
				return strconv.FormatInt(i, 10)
			}
		}
	}
	return plainNumber(x)
}

// plainNumber reads a fractional number as a float64, written back in its shortest form;
// integer texts stay exact.
func plainNumber(x any) any {
	if n, ok := x.(json.Number); ok && strings.ContainsAny(string(n), ".eE") {
		if f, err := n.Float64(); err == nil {
			return jsonFloat(f)
		}
	}
	return x
}

// tag is one attribute as Grafana's trace view reads it.
type tag struct {
	Key   string `json:"key"`
	Type  any    `json:"type"`
	Value any    `json:"value"`
}

// attributeTags lists an attribute object's tags in key order; anything but an object has
// none.
func attributeTags(attributes any, prefix string) []tag {
	m, ok := attributes.(map[string]any)
	if !ok {
		return []tag{}
	}
	keys := sortedKeys(m)
	tags := make([]tag, 0, len(keys))
	for _, k := range keys {
		var typ any
		if tv, ok := m[k].(map[string]any); ok {
			typ = tv["type"]
		}
		tags = append(tags, tag{Key: prefix + k, Type: typ, Value: decodeTyped(m[k])})
	}
	return tags
}

func sortedKeys(m map[string]any) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// member is the named member of a JSON object, or nil.
func member(v any, name string) any {
	if m, ok := v.(map[string]any); ok {
		return m[name]
	}
	return nil
}

func stringMember(v any, name string) string {
	s, _ := member(v, name).(string)
	return s
}

// compactJSON writes v as compact JSON without HTML escapes; map members come out in key
// order.
func compactJSON(v any) string {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return "null"
	}
	return string(bytes.TrimSuffix(buf.Bytes(), []byte{'\n'}))
}

// labelText is a label's text: a string as it stands, anything else as its JSON.
func labelText(v any) string {
	if s, ok := v.(string); ok {
		return s
	}
	return compactJSON(v)
}

// decodeRecord decodes one stored record: numbers in its JSON members stay exact.
func decodeRecord(record []byte, into any) error {
	dec := json.NewDecoder(bytes.NewReader(record))
	dec.UseNumber()
	return dec.Decode(into)
}

// jsonFloat is a float64 written as our plugin writes one: the shortest digits that read back
// the same, positional from 1e-5 to below 1e16 with at least one digit after the point
// ("3.0"), scientific beyond ("1e+16").
type jsonFloat float64

func (f jsonFloat) MarshalJSON() ([]byte, error) {
	v := float64(f)
	if math.IsNaN(v) || math.IsInf(v, 0) {
		return []byte("null"), nil
	}
	if v == 0 {
		if math.Signbit(v) {
			return []byte("-0.0"), nil
		}
		return []byte("0.0"), nil
	}
	sci := strconv.FormatFloat(v, 'e', -1, 64) // [-]d[.ddd]e(+|-)dd
	var out []byte
	if sci[0] == '-' {
		out = append(out, '-')
		sci = sci[1:]
	}
	mantissa, expText, _ := strings.Cut(sci, "e")
	digits := strings.Replace(mantissa, ".", "", 1)
	exp, _ := strconv.Atoi(expText)
	n := len(digits)
	switch {
	case exp < -5 || exp > 15:
		out = append(out, digits[0])
		if n > 1 {
			out = append(out, '.')
			out = append(out, digits[1:]...)
		}
		out = append(out, 'e')
		if exp < 0 {
			out = append(out, '-')
			exp = -exp
		} else {
			out = append(out, '+')
		}
		out = strconv.AppendInt(out, int64(exp), 10)
	case exp < 0:
		out = append(out, "0."...)
		out = append(out, strings.Repeat("0", -exp-1)...)
		out = append(out, digits...)
	case exp < n-1:
		out = append(out, digits[:exp+1]...)
		out = append(out, '.')
		out = append(out, digits[exp+1:]...)
	default:
		out = append(out, digits...)
		out = append(out, strings.Repeat("0", exp-n+1)...)
		out = append(out, ".0"...)
	}
	return out, nil
}
