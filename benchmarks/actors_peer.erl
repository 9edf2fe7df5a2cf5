%% The Erlang peer of actors_bench: the same four shapes with Erlang processes.
%%
%%   live      10,000 processes say they are there and wait in `receive`;
%%             once all wait, each is released with one message: memory per
%%             live process;
%%   pingpong  two processes make 100,000 round trips: time per round trip;
%%   fanout    the main process sends 100,000 jobs round robin to 16 relay
%%             processes, each of which answers every job (200,000 messages);
%%   fanwork   the same with 2,000 steps of a counting loop per job at the relay;
%%   spawn     the main process spawns 100,000 processes, each sends it one
%%             message and ends: time per process.
%%
%% benchmarks/run_actors.sh compiles and runs it:
%%   erlc -o DIR actors_peer.erl
%%   erl -noshell +S N -pa DIR -run actors_peer main [shape]...
%% Each shape prints "<shape> <wall s> <cpu s> <figure> <unit>", as
%% actors_bench does (the CPU time is that of every scheduler thread).
-module(actors_peer).
-export([main/0, main/1]).

-define(LIVE, 10000).
-define(ROUND_TRIPS, 100000).
-define(JOBS, 100000).
-define(RELAYS, 16).
-define(SPAWNS, 100000).
-define(STEPS_PER_JOB, 2000).

main() -> main([]).

main(Args) ->
    Shapes = case Args of
                 [] -> ["live", "pingpong", "fanout", "fanwork", "spawn"];
                 _ -> Args
             end,
    io:format("# schedulers: ~p~n", [erlang:system_info(schedulers_online)]),
    lists:foreach(fun(Shape) -> run(Shape) end, Shapes),
    halt(0).

run("live") -> timed("live", fun live/0);
run("pingpong") -> timed("pingpong", fun pingpong/0);
run("fanout") -> timed("fanout", fun() -> fanout(0) end);
run("fanwork") -> timed("fanwork", fun() -> fanout(?STEPS_PER_JOB) end);
run("spawn") -> timed("spawn", fun spawn_many/0);
run(Other) ->
    io:format(standard_error, "unknown shape ~s~n", [Other]),
    halt(64).

%% Body() does the work and returns fun(Wall) -> {Figure, Unit}. It runs in a
%% fresh process, as a program's main process would (the one that runs
%% `-run` carries the boot's heap and is several times slower to spawn from).
timed(Shape, Body) ->
    erlang:garbage_collect(),
    {_, _} = statistics(runtime),
    Start = erlang:monotonic_time(microsecond),
    Caller = self(),
    spawn(fun() ->
                  %% A process that collects many messages keeps them off its
                  %% heap, or every collection copies the whole queue.
                  process_flag(message_queue_data, off_heap),
                  Caller ! {figure, Body()}
          end),
    Figure = receive {figure, F0} -> F0 end,
    Wall = (erlang:monotonic_time(microsecond) - Start) / 1.0e6,
    {_, CpuMs} = statistics(runtime),
    {F, Unit} = Figure(Wall),
    io:format("~-9s ~8.3f ~8.3f ~10.3f ~s~n", [Shape, Wall, CpuMs / 1000.0, F, Unit]).

per(N, What) -> fun(Wall) -> {Wall / N * 1.0e6, "us/" ++ What} end.

%% --- live --------------------------------------------------------------------

live() ->
    Before = erlang:memory(total),
    Main = self(),
    Pids = [spawn(fun() -> Main ! hello, receive _ -> ok end end) || _ <- lists:seq(1, ?LIVE)],
    collect(?LIVE),
    Peak = erlang:memory(total),
    Refs = [monitor(process, P) || P <- Pids],
    [P ! 1 || P <- Pids],
    [receive {'DOWN', R, process, _, _} -> ok end || R <- Refs],
    fun(_) -> {(Peak - Before) / ?LIVE / 1024, "KB/actor"} end.

%% --- pingpong ----------------------------------------------------------------

pingpong() ->
    Main = self(),
    Pong = spawn(fun pong/0),
    spawn(fun() -> ping(Pong, ?ROUND_TRIPS, Main) end),
    receive done -> ok end,
    per(?ROUND_TRIPS, "round-trip").

pong() ->
    receive
        stop -> ok;
        {From, N} -> From ! N, pong()
    end.

ping(Pong, N, Main) -> ping(Pong, 0, N, Main).
ping(Pong, N, N, Main) -> Pong ! stop, Main ! done;
ping(Pong, I, N, Main) ->
    Pong ! {self(), I},
    receive _ -> ping(Pong, I + 1, N, Main) end.

%% --- fanout ------------------------------------------------------------------

fanout(Steps) ->
    Main = self(),
    Relays = list_to_tuple([spawn(fun() -> relay(Main, ?JOBS div ?RELAYS, Steps) end)
                            || _ <- lists:seq(1, ?RELAYS)]),
    send_jobs(Relays, 0),
    collect(?JOBS),
    fun(Wall) -> {2 * ?JOBS / Wall / 1.0e6, "M msg/s"} end.

send_jobs(_, ?JOBS) -> ok;
send_jobs(Relays, I) ->
    element(I rem ?RELAYS + 1, Relays) ! I,
    send_jobs(Relays, I + 1).

relay(_, 0, _) -> ok;
relay(Main, N, Steps) ->
    receive Job -> count(0, Steps), Main ! Job end,
    relay(Main, N - 1, Steps).

%% The relay's work per job: a counting loop, as actors_bench's relays do.
count(Steps, Steps) -> Steps;
count(I, Steps) -> count(I + 1, Steps).

collect(0) -> ok;
collect(N) -> receive _ -> collect(N - 1) end.

%% --- spawn -------------------------------------------------------------------

spawn_many() ->
    Main = self(),
    spawn_children(Main, ?SPAWNS),
    collect(?SPAWNS),
    per(?SPAWNS, "actor").

spawn_children(_, 0) -> ok;
spawn_children(Main, N) ->
    spawn(fun() -> Main ! 1 end),
    spawn_children(Main, N - 1).
