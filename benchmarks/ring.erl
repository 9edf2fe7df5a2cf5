%% Peer of ring.orx: a ring of processes passes a counter around twice; the
%% main process closes the ring. Prints the time from the first spawn to the
%% final count ("elapsed <seconds>"), then the count.
%%   erlc ring.erl && erl -noshell -run ring main [actors]   (10,000 by default)
-module(ring).
-export([main/0, main/1]).

-define(ROUNDS, 2).

main() -> main(["10000"]).

main([Actors]) ->
    N = list_to_integer(Actors),
    Caller = self(),
    %% A fresh process, as a program's main process would be.
    spawn(fun() -> Caller ! {done, run(N)} end),
    receive {done, {Seconds, Count}} -> ok end,
    io:format("elapsed ~.6f~n~p~n", [Seconds, Count]),
    halt(0).

run(N) ->
    Start = erlang:monotonic_time(microsecond),
    Main = self(),
    %% Spawned from the far end, so that each node knows the next one.
    First = lists:foldl(fun(_, Next) -> spawn(fun() -> node(Next, ?ROUNDS) end) end,
                        Main, lists:seq(1, N)),
    First ! 0,
    Count = close(First, ?ROUNDS - 1),
    {(erlang:monotonic_time(microsecond) - Start) / 1.0e6, Count}.

node(_, 0) -> ok;
node(Next, Rounds) ->
    receive Count -> Next ! Count + 1 end,
    node(Next, Rounds - 1).

close(_, 0) -> receive Count -> Count end;
close(First, Rounds) ->
    receive Count -> First ! Count + 1 end,
    close(First, Rounds - 1).
