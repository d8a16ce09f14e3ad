# The two commands of this project, and the benchmark:
#   make run     build and serve on PORT (default 8080), with the embedded store
#                when no MongoDB is given
#   make test    build and pass every test; ARGS="..." runs pytest alone with those
#                arguments, for example make test ARGS="tests/api/test_accounts.py -k login"
#                (in every pytest folder when they name no test path)
#   make bench   throughput and latency against a floor measured in the same run
#   make fuzz    the fuzz targets, FUZZ_SECONDS each (default 60), side by side
#   make fuzz-api  schemathesis against the server through the API description,
#                FUZZ_API_SECONDS per run (default 600)
#   make cluster N=3  N server processes behind nginx on PORT (default 8080), with
#                a broker and the store; Ctrl-C stops them in order
#   make screenshots  the README's pictures of the web client, PAGES="board inbox" for some
.PHONY: run test bench fuzz fuzz-api format cluster screenshots

run:
	@bash scripts/run.sh

test:
	@bash scripts/test.sh $(ARGS)

bench:
	@bash scripts/bench.sh

cluster:
	@bash scripts/cluster.sh $(N)

fuzz:
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-api:
	@bash scripts/fuzz_api.sh $(FUZZ_API_SECONDS)

screenshots:
	@bash scripts/screenshots.sh $(PAGES)

format:
	@find server -name '*.cpp' -o -name '*.h' | xargs clang-format -i
