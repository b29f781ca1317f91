// lumo-slow-reader: many QueryData calls on one connection, as Grafana's gRPC client makes
// them, half of which read their answers late. Each stream's flow-control window is 64 KiB and
// grows only as the answer is read, so an answer nobody reads yet stays with the plugin.
//
//	lumo-slow-reader -plugin 127.0.0.1:PORT -request req.bin [-calls 256] [-late 8s] [-deadline 120s]
//
// The request is a serialised pluginv2.QueryDataRequest. Prints one line:
// "ok N failed N deadline N ms N", then the first failures, one a line.
package main

import (
	"context"
	"flag"
	"fmt"
	"os"
	"sync"
	"time"

	"github.com/grafana/grafana-plugin-sdk-go/genproto/pluginv2"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/status"
	"google.golang.org/protobuf/proto"
)

func main() {
	plugin := flag.String("plugin", "", "the plugin's address")
	requestFile := flag.String("request", "", "a serialised QueryDataRequest")
	calls := flag.Int("calls", 256, "concurrent calls")
	late := flag.Duration("late", 8*time.Second, "how late the slow half starts reading")
	deadline := flag.Duration("deadline", 120*time.Second, "each call's deadline")
	flag.Parse()

	raw, err := os.ReadFile(*requestFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "lumo-slow-reader:", err)
		os.Exit(2)
	}
	request := &pluginv2.QueryDataRequest{}
	if err := proto.Unmarshal(raw, request); err != nil {
		fmt.Fprintln(os.Stderr, "lumo-slow-reader: request:", err)
		os.Exit(2)
	}
	conn, err := grpc.NewClient(*plugin,
		grpc.WithTransportCredentials(insecure.NewCredentials()),
		grpc.WithInitialWindowSize(64<<10),
		grpc.WithInitialConnWindowSize(16<<20),
		grpc.WithDefaultCallOptions(grpc.MaxCallRecvMsgSize(1<<30)))
	if err != nil {
		fmt.Fprintln(os.Stderr, "lumo-slow-reader:", err)
		os.Exit(2)
	}
	defer conn.Close()

	desc := &grpc.StreamDesc{ServerStreams: true}
	outcomes := make([]string, *calls)
	start := time.Now()
	var wg sync.WaitGroup
	for i := 0; i < *calls; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			ctx, cancel := context.WithTimeout(context.Background(), *deadline)
			defer cancel()
			stream, err := conn.NewStream(ctx, desc, "/pluginv2.Data/QueryData")
			if err == nil {
				err = stream.SendMsg(request)
			}
			if err == nil {
				err = stream.CloseSend()
			}
			if err == nil && i%2 == 1 {
				time.Sleep(time.Until(start.Add(*late)))
			}
			response := &pluginv2.QueryDataResponse{}
			if err == nil {
				err = stream.RecvMsg(response)
			}
			switch {
			case status.Code(err) == codes.DeadlineExceeded:
				outcomes[i] = "deadline"
			case err != nil:
				outcomes[i] = "call: " + err.Error()
			default:
				a, ok := response.Responses["A"]
				switch {
				case !ok:
					outcomes[i] = "no answer for target A"
				case a.Error != "" || a.Status != 200:
					outcomes[i] = fmt.Sprintf("target status %d: %s", a.Status, a.Error)
				}
			}
		}(i)
	}
	wg.Wait()
	elapsed := time.Since(start)
	ok, failed, late_ := 0, 0, 0
	var first []string
	for _, o := range outcomes {
		switch o {
		case "":
			ok++
		case "deadline":
			late_++
		default:
			failed++
			if len(first) < 5 {
				first = append(first, o)
			}
		}
	}
	fmt.Printf("ok %d failed %d deadline %d ms %d\n", ok, failed, late_, elapsed.Milliseconds())
	for _, f := range first {
		fmt.Println(f)
	}
}
